#include "tunnel/client_log.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/bounded_file.h"
#include "runtime/client_logs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tunnel/link_state.h"
#include "tunnel/proc_unix.h"
#include "tunnel/process.h"

namespace tunnel {
namespace {

// Its length is fixed, so a masked line does not tell how long the secret was.
constexpr std::string_view kMask = "****";
constexpr std::size_t kActivityLines = 200;
constexpr std::size_t kNodeLines = 100;
constexpr std::size_t kShownLineBytes = 1024;
constexpr std::size_t kReasonChars = 120;
// How far back a view reads in each file: more than the activity log's
// bound, so its last lines are never missed; a client file past this is a
// flood that the next bounding cuts anyway.
constexpr std::size_t kTailBytes = 2 * 1024 * 1024;
// The download takes whole files; they are bounded just before, so this
// only stops a file that some other hand filled.
constexpr std::size_t kDownloadBytes = 8 * 1024 * 1024;
// Stands for "no limit": in visibleLine the length check can then never trigger, and the reserve
// falls back to the line's own size.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// How far back the reason is looked for: a problem line older than this
// much output has stopped being the reason.
constexpr std::size_t kReasonLines = 400;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Bytes of non-ASCII characters are no word characters, so "error" written directly after Chinese
// text still counts as a whole word.
bool isWordChar(char c) { return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') || c == '_'; }

// Whole-word, ASCII case-insensitive.
bool hasWord(std::string_view line, std::string_view word) {
  // The sum is compared, not a difference of the sizes, which would wrap around for a line shorter
  // than the word. Only the line is lowered, so the word must be given in lower case.
  for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < word.size() && same; ++j) same = lowerAscii(line[i + j]) == word[j];
    if (!same) continue;
    const bool before = i > 0 && isWordChar(line[i - 1]);
    const bool after = i + word.size() < line.size() && isWordChar(line[i + word.size()]);
    // A hit inside a longer word, such as "errors", does not end the search: a whole word may
    // still follow later in the line.
    if (!before && !after) return true;
  }
  return false;
}

bool isHex(char c) { return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// --- masking -----------------------------------------------------------------

// Whether s[i] belongs to a token: a letter, a digit, '_', a byte of a
// non-ASCII character, or a '.' or ':' between digits ("127.0.0.1:8024",
// "0.26.10"), so that a short secret is not found inside an address.
bool tokenAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80 || isWordChar(static_cast<char>(c))) return true;
  return (c == '.' || c == ':') && i > 0 && i + 1 < s.size() && isDigit(s[i - 1]) && isDigit(s[i + 1]);
}

// Whether a token may start at `at`: nothing of one stands right before it,
// or only an escape that encodes the character before it (%2F, \n, \u00e9).
bool tokenStartsAt(std::string_view s, std::size_t at) {
  if (at == 0 || !tokenAt(s, at - 1)) return true;
  if (at >= 3 && s[at - 3] == '%' && isHex(s[at - 2]) && isHex(s[at - 1])) return true;
  if (at >= 2 && s[at - 2] == '\\' && std::string_view("nrtbf").find(s[at - 1]) != std::string_view::npos) return true;
  return at >= 6 && s[at - 6] == '\\' && lowerAscii(s[at - 5]) == 'u' && isHex(s[at - 4]) && isHex(s[at - 3]) &&
         isHex(s[at - 2]) && isHex(s[at - 1]);
}

// The real client's own words, and the network library's, as it prints
// them. A secret that happens to be one of these words ("error", "tcp",
// "key") is left alone inside them: a mask there would say what it hides.
constexpr std::string_view kFixedWording[] = {
    "The connection server failed and will be reconnected in five seconds, error",
    "Accept server data error",
    ", end this service",
    "Client closed! It will be reconnected in five seconds",
    "Error data from server, and will be reconnected in five seconds",
    "the version of client is",
    "the core version of client is",
    "Successful connection with server",
    "The client does not match the server version. The current core version of the client is",
    "Validation key",
    "incorrect",
    "accpet error,the conn has closed",
    "mux: ping time out, checktime",
    "threshold",
    "mux: read session unpack from connection err",
    "close mux",
    "stop...",
    "dial tcp",
    "read tcp",
    "write tcp",
    "connect: connection refused",
    "i/o timeout",
    "use of closed network connection",
    "connection reset by peer",
    "no such host",
    "lookup",
    "server misbehaving",
    "network is unreachable",
    "no route to host",
    "EOF",
    "[I]",
    "[W]",
    "[E]",
};

struct Span {
  std::size_t from;
  std::size_t to;
};

std::vector<Span> fixedWordingIn(std::string_view line) {
  std::vector<Span> out;
  for (std::string_view w : kFixedWording) {
    for (std::size_t at = line.find(w); at != std::string_view::npos; at = line.find(w, at + 1)) {
      out.push_back({at, at + w.size()});
    }
  }
  return out;
}

// The value after `from` up to the next blank or quote; a quoted value whole.
std::size_t valueEnd(std::string_view line, std::size_t from) {
  std::size_t to = from;
  if (to < line.size() && (line[to] == '"' || line[to] == '\'')) {
    const std::size_t close = line.find(line[to], to + 1);
    return close == std::string_view::npos ? line.size() : close + 1;
  }
  while (to < line.size() && !isBlank(line[to]) && line[to] != '"' && line[to] != '\'') ++to;
  return to;
}

// The values of the forms in which a client names a key, whatever the key:
// "Validation key <key> incorrect" (the real client's refusal; the value
// runs to the last " incorrect", so that a key with a blank is masked
// whole), "-vkey=<key>" and "-vkey <key>" (an echoed argument).
void argumentValues(std::string_view line, const std::string& lower, std::vector<Span>& spans) {
  constexpr std::string_view kRefusal = "validation key";
  for (std::size_t at = lower.find(kRefusal); at != std::string::npos; at = lower.find(kRefusal, at + 1)) {
    const std::size_t from = at + kRefusal.size() + 1;
    if (from > line.size() || !isBlank(line[from - 1])) continue;
    const std::size_t incorrect = lower.rfind(" incorrect");
    const std::size_t to = incorrect != std::string::npos && incorrect >= from ? incorrect : valueEnd(line, from);
    if (to > from) spans.push_back({from, to});
  }
  constexpr std::string_view kArg = "-vkey";
  for (std::size_t at = lower.find(kArg); at != std::string::npos; at = lower.find(kArg, at + 1)) {
    std::size_t from = at + kArg.size();
    if (from >= line.size()) continue;
    if (line[from] == '=') {
      ++from;
      // An empty value too: the mask says a key was there.
      spans.push_back({from, valueEnd(line, from)});
    } else if (isBlank(line[from])) {
      while (from < line.size() && isBlank(line[from])) ++from;
      if (const std::size_t to = valueEnd(line, from); to > from) spans.push_back({from, to});
    }
  }
}

// --- forms of a secret ---------------------------------------------------------

void addUnique(std::vector<std::string>& out, std::string s) {
  if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

// Percent-encoded as URLs and forms write it: every byte but the unreserved
// ones; also with '+' for a blank, and with !'()* left as they are.
void addPercentForms(std::vector<std::string>& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int variant = 0; variant < 3; ++variant) {
    std::string enc;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      const bool unreserved = isWordChar(ch) || ch == '-' || ch == '.' || ch == '~';
      if (unreserved || (variant == 2 && std::string_view("!'()*").find(ch) != std::string_view::npos)) {
        enc += ch;
      } else if (variant == 1 && ch == ' ') {
        enc += '+';
      } else {
        enc += '%';
        enc += kHex[c >> 4];
        enc += kHex[c & 0xF];
      }
    }
    addUnique(out, std::move(enc));
  }
}

// JSON-escaped as encoders write it: ours (HTML-safe), the minimal one,
// one with every non-ASCII character as \u escapes, one with "\/".
void addJsonForms(std::vector<std::string>& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string ours = base::json::quote(s);
  addUnique(out, ours.substr(1, ours.size() - 2));
  std::string minimal, ascii;
  auto escape = [](std::string& to, char32_t r) {
    auto hex4 = [&to](unsigned v) {
      to += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) to += kHex[(v >> shift) & 0xF];
    };
    if (r >= 0x10000) {
      hex4(0xD800 + ((r - 0x10000) >> 10));
      hex4(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      hex4(static_cast<unsigned>(r));
    }
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t r = base::decodeRune(s, pos);
    std::string one;
    switch (r) {
      case '"': one = "\\\""; break;
      case '\\': one = "\\\\"; break;
      case '\n': one = "\\n"; break;
      case '\r': one = "\\r"; break;
      case '\t': one = "\\t"; break;
      default:
        if (r < 0x20) escape(one, r);
    }
    if (!one.empty()) {
      minimal += one;
      ascii += one;
    } else {
      minimal.append(s.substr(start, pos - start));
      if (r < 0x80) {
        ascii += static_cast<char>(r);
      } else {
        escape(ascii, r);
      }
    }
  }
  std::string slashed;
  for (char c : minimal) {
    if (c == '/') slashed += '\\';
    slashed += c;
  }
  addUnique(out, std::move(minimal));
  addUnique(out, std::move(ascii));
  addUnique(out, std::move(slashed));
}

// Base64, standard and URL-safe, with and without padding.
void addBase64Forms(std::vector<std::string>& out, std::string_view s) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, s.size() - i);
    unsigned v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<unsigned char>(s[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) enc += j <= n ? kStd[(v >> (18 - 6 * j)) & 0x3F] : '=';
  }
  std::string bare = enc.substr(0, enc.find('='));
  std::string safe = enc, safeBare = bare;
  for (std::string* t : {&safe, &safeBare}) {
    for (char& c : *t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  for (std::string* t : {&enc, &bare, &safe, &safeBare}) addUnique(out, std::move(*t));
}

// --- what is shown -------------------------------------------------------------

// The characters that move or reorder the text around them: C1 controls,
// the line and paragraph separators, and the bidirectional controls.
bool drawnAsCode(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x200e || r == 0x200f || r == 0x061c;
}

// Visible and cut at maxBytes bytes and maxChars characters, each drawn
// code ("<U+202E>") kept whole.
std::string visibleText(std::string_view line, std::size_t maxBytes, std::size_t maxChars) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(line.size(), maxBytes) + 4);
  std::size_t pos = 0, chars = 0;
  while (pos < line.size()) {
    char32_t r = base::decodeRune(line, pos);
    if (r < 0x20) r = 0x2400 + r;  // ␀ ... ␟
    if (r == 0x7f) r = 0x2421;     // ␡
    std::string one;
    std::size_t oneChars = 1;
    if (drawnAsCode(r)) {
      one = "<U+";
      for (int shift = 12; shift >= 0; shift -= 4) one += kHex[(r >> shift) & 0xF];
      one += '>';
      oneChars = one.size();
    } else {
      base::appendRune(one, r);
    }
    if (out.size() + one.size() > maxBytes || chars + oneChars > maxChars) {
      out += "…";
      break;
    }
    out += one;
    chars += oneChars;
  }
  return out;
}

// Where nothing else names a node, its file's token does.
std::map<std::string, std::string> nodeNamesByToken(const state::Config& cfg) {
  std::vector<std::string> known;
  if (!base::trim(cfg.Server).empty()) known.emplace_back(base::trim(cfg.Server));
  std::map<std::string, std::string> names;
  // emplace keeps the first entry, so when two names give the same token, the one from the
  // recorded links wins over the configured server.
  for (const NodeLink& link : recordedNodeLinks(known)) names.emplace(safeServerName(link.node), link.node);
  for (const std::string& node : known) names.emplace(safeServerName(node), node);
  return names;
}

// An empty title marks the activity log. The download picks its heading by that, the JSON view by
// the section's position.
struct Section {
  std::string title;
  std::vector<TimedLine> lines;
};

// A client's line as cleanClientLine gives it, an activity line as written;
// either masked and visible.
std::vector<TimedLine> shownLines(const std::vector<std::string>& raw, bool client,
                                  const std::vector<std::string>& secrets, const LineMask& alsoMask,
                                  std::size_t maxBytes) {
  std::vector<TimedLine> out;
  out.reserve(raw.size());
  for (std::string_view line : raw) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    TimedLine shown = client ? cleanClientLine(line) : splitTime(line);
    shown.text = maskSecrets(shown.text, secrets);
    if (alsoMask) shown.text = alsoMask(shown.text);
    shown.text = visibleLine(shown.text, maxBytes);
    out.push_back(std::move(shown));
  }
  return out;
}

// The node tokens of the node list: the last start's nodes, the stored
// node, and every node with a pid file (a client of ours may run for it).
// `recorded` tells whether the last start's nodes are known (none after
// the owner's stop).
std::vector<std::string> listedTokens(const state::Config& cfg, bool& recorded) {
  std::vector<std::string> tokens;
  const std::vector<std::string> nodes = recordedNodes();
  recorded = !nodes.empty();
  for (const std::string& node : nodes) tokens.push_back(safeServerName(base::trim(node)));
  if (!base::trim(cfg.Server).empty()) tokens.push_back(safeServerName(base::trim(cfg.Server)));
  for (const std::string& file : listPidFiles()) {
    std::string_view name = file;
    name.remove_prefix(name.rfind('/') + 1);
    if (name.size() > 8) tokens.emplace_back(name.substr(4, name.size() - 8));  // npc_<token>.pid
  }
  return tokens;
}

// When a file was last written, in nanoseconds; 0 when it is not there.
std::int64_t writtenAt(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct Collected {
  std::vector<Section> sections;  // the activity log first
  std::size_t more = 0;           // client logs left out
};

// The activity log first, then one section per client log: those of the
// node list first, then the others, each part the most recently written
// first, at most kLogViewNodes of them.
Collected collect(std::size_t activityLines, std::size_t nodeLines, std::size_t maxBytes, std::size_t tailBytes,
                  const LineMask& alsoMask) {
  const state::Config cfg = state::loadConfig();
  const std::vector<std::string> secrets = storedSecrets(cfg);
  tidyClientLogs(cfg);
  Collected out;
  out.sections.push_back({"", shownLines(runtime::tailLines(runtime::paths().logFile, activityLines, tailBytes),
                                         false, secrets, alsoMask, maxBytes)});
  bool recorded = false;
  const std::vector<std::string> listed = listedTokens(cfg, recorded);
  struct Log {
    std::string file;
    std::string token;
    bool listed;
    std::int64_t written;
  };
  std::vector<Log> logs;
  for (std::string& token : runtime::clientLogTokens()) {
    std::string file = runtime::clientLogFile(token);
    const bool isListed = std::ranges::find(listed, token) != listed.end();
    const std::int64_t written = std::max(writtenAt(file), writtenAt(runtime::keptCopyPath(file)));
    logs.push_back({std::move(file), std::move(token), isListed, written});
  }
  // Stable: equal times keep the file order.
  std::ranges::stable_sort(logs, [](const Log& a, const Log& b) {
    if (a.listed != b.listed) return a.listed;
    return a.written > b.written;
  });
  if (logs.size() > kLogViewNodes) {
    out.more = logs.size() - kLogViewNodes;
    logs.resize(kLogViewNodes);
  }
  const std::map<std::string, std::string> names = nodeNamesByToken(cfg);
  for (const Log& log : logs) {
    auto named = names.find(log.token);
    out.sections.push_back({named != names.end() ? named->second : log.token,
                            shownLines(runtime::tailLines(log.file, nodeLines, tailBytes), true, secrets, alsoMask, maxBytes)});
  }
  return out;
}

// The line that says how many nodes' logs were left out.
std::string moreText(std::size_t more) { return "另有 " + std::to_string(more) + " 个节点的日志未列出"; }

// Each line becomes a pair of time and text; the time is an empty string when the line had none,
// so the pair always has two elements.
void appendLinesJson(std::string& out, const std::vector<TimedLine>& lines) {
  out += '[';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    base::json::appendQuoted(out, lines[i].time);
    out += ',';
    base::json::appendQuoted(out, lines[i].text);
    out += ']';
  }
  out += ']';
}

// Keeps the digits and turns the blank into a dash: "2024-03-05 07:08:09" gives "20240305-070809",
// without the colons that some systems refuse in a file name.
std::string fileStamp() {
  std::string t = base::localTimeText(base::nowUnix());  // 2024-03-05 07:08:09
  std::string out;
  for (char c : t) {
    if (isDigit(c)) out += c;
    if (c == ' ') out += '-';
  }
  return out;
}

// How long a start waits for a drainer to open its file: an exec and an
// open, unless the machine is in trouble.
constexpr int kDrainerReadyMs = 10'000;

// A drainer for the node's file: the write end of its pipe once it has
// the file open. None in an install without the drainer's executable (a
// test's); any other failure is logged.
std::optional<int> startDrainer(std::string_view node) {
  const std::string exe = runtime::clientLogDrainer();
  if (::access(exe.c_str(), X_OK) != 0) return std::nullopt;
  auto without = [node](std::string_view why) {
    runtime::writeLog("npc output of " + std::string(node) + " goes to its file without a drainer: " + std::string(why));
    return std::nullopt;
  };
  int data[2], ready[2];
  if (::pipe2(data, O_CLOEXEC) != 0) return without(base::errnoError("pipe", exe, errno).text());
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(data[0]);
    ::close(data[1]);
    return without(base::errnoError("pipe", exe, e).text());
  }
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::string command = "drain-log";
  std::string token = safeServerName(node);
  char* argv[] = {const_cast<char*>(exe.c_str()), command.data(), token.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, data[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
  if (devNull >= 0) posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
  closeInheritedDescriptors(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, like the client's: ending a supervisor's group or a
  // request's must not take the client's output with it.
  setDetached(&attr);
  ChildEnvironment env;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, env.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(data[0]);
  ::close(ready[1]);
  if (devNull >= 0) ::close(devNull);
  if (rc != 0) {
    ::close(data[1]);
    ::close(ready[0]);
    return without(base::errnoError("fork/exec", exe, rc).text());
  }
  char said = 0;
  ssize_t n = -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kDrainerReadyMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{ready[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) break;
    n = ::read(ready[0], &said, 1);
    if (n >= 0 || errno != EINTR) break;
  }
  ::close(ready[0]);
  if (n == 1 && said == '1') return data[1];
  // It could not open the file, did not run at all (an exec that failed
  // inside the spawn), or hangs: the client must not depend on it.
  ::close(data[1]);
  (void)::kill(pid, SIGKILL);  // our unreaped child: the pid is still its own
  (void)::waitpid(pid, nullptr, 0);
  return without("it did not open the file");
}

}  // namespace

std::string clientLogPath(std::string_view node) { return runtime::clientLogFile(safeServerName(base::trim(node))); }

base::Result<int> openClientLog(std::string_view node) {
  const std::string path = clientLogPath(node);
  if (base::Status st = base::makeDirs(runtime::clientLogDir(), 0750); !st) return std::unexpected(st.error());
  if (runtime::boundInPlace(path, runtime::kClientLogCap)) runtime::pruneClientKeys();
  if (std::optional<int> drained = startDrainer(base::trim(node))) return *drained;
  // Never through a link: one planted in the data directory must not make
  // the client write into some other file.
  const int fd = base::openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd < 0) return std::unexpected(base::errnoError("open", path, errno));
  return fd;
}

void tidyClientLogs(const state::Config& cfg) {
  runtime::boundClientLogs();
  bool recorded = false;
  const std::vector<std::string> listed = listedTokens(cfg, recorded);
  // After the owner's stop no node list is recorded: it cannot tell which
  // nodes left it, and the logs wait for the next start.
  if (recorded) (void)runtime::removeUnlistedClientLogs(listed, base::nowUnix());
}

std::vector<std::string> storedSecrets(const state::Config& cfg) {
  std::vector<std::string> out;
  for (const std::string* s : {&cfg.VerifyKey, &cfg.Password}) {
    for (const std::string_view form : {std::string_view(*s), base::trim(*s)}) {
      if (form.empty()) continue;
      addUnique(out, std::string(form));
      addPercentForms(out, form);
      addJsonForms(out, form);
      addBase64Forms(out, form);
    }
  }
  for (std::string& key : runtime::recordedClientKeys()) addUnique(out, std::move(key));
  // The longer first: one secret inside another must not leave the rest of
  // the longer one showing.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string maskSecrets(std::string_view line, const std::vector<std::string>& secrets) {
  const std::string lower = lowered(line);
  std::vector<Span> spans;
  std::optional<std::vector<Span>> fixed;
  for (const std::string& secret : secrets) {
    if (secret.empty() || secret.size() > line.size()) continue;
    const std::string want = lowered(secret);
    const bool tokenFirst = tokenAt(secret, 0), tokenLast = tokenAt(secret, secret.size() - 1);
    for (std::size_t at = lower.find(want); at != std::string::npos; at = lower.find(want, at + 1)) {
      const std::size_t end = at + want.size();
      if (tokenFirst && !tokenStartsAt(line, at)) continue;
      if (tokenLast && end < line.size() && tokenAt(line, end)) continue;
      if (!fixed) fixed = fixedWordingIn(line);
      if (std::ranges::any_of(*fixed, [&](const Span& f) { return f.from <= at && end <= f.to; })) continue;
      spans.push_back({at, end});
    }
  }
  argumentValues(line, lower, spans);
  if (spans.empty()) return std::string(line);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    // Overlapping and touching spans are one mask: no part of either shows.
    Span merged = spans[i++];
    while (i < spans.size() && spans[i].from <= merged.to) merged.to = std::max(merged.to, spans[i++].to);
    out.append(line.substr(done, merged.from - done)).append(kMask);
    done = merged.to;
  }
  out.append(line.substr(done));
  return out;
}

std::string visibleLine(std::string_view line, std::size_t maxBytes) {
  return visibleText(line, maxBytes, std::numeric_limits<std::size_t>::max());
}

bool readsAsProblem(std::string_view line) {
  const ClientLine l = readClientLine(line);
  if (l.level == 'E') return true;
  if (l.level == 'W') return l.text != "stop...";
  if (l.level == 'I') return false;
  return l.event == LineEvent::failed || hasWord(l.text, "error") || hasWord(l.text, "warn") ||
         hasWord(l.text, "warning") || hasWord(l.text, "fatal");
}

std::string nodeReason(std::string_view node, const std::vector<std::string>& secrets) {
  const std::vector<std::string> lines = runtime::tailLines(clientLogPath(node), kReasonLines, 256 * 1024);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!readsAsProblem(*it)) continue;
    const ClientLine l = readClientLine(*it);
    const std::string text = maskSecrets(l.text, secrets);
    const std::string_view sentence = causeSentence(l.cause);
    std::string reason(sentence);
    if (!sentence.empty() && !text.empty()) reason += "：";
    reason += text;
    // 120 characters, not bytes.
    return visibleText(reason, std::numeric_limits<std::size_t>::max(), kReasonChars);
  }
  return {};
}

void fillNodeReasons(page::PageData& page) {
  tidyClientLogs(page.Config);
  fillNodeReasonsReadOnly(page);
}

void fillNodeReasonsReadOnly(page::PageData& page) {
  if (page.NodeLinks.empty()) return;
  const std::vector<std::string> secrets = storedSecrets(page.Config);
  for (page::NodeLinkInfo& link : page.NodeLinks) {
    // A reason the link state gave already (a session gone silent after a
    // good connect) is newer than any problem line the client wrote.
    if (link.Link != "up" && link.Reason.empty()) link.Reason = nodeReason(link.Node, secrets);
  }
}

void serveLogView(const page::Form& form, std::span<const page::ContributionFn> contributions, page::Response& resp) {
  serveLogView(form, contributions, resp, nullptr);
}

void serveLogView(const page::Form& form, std::span<const page::ContributionFn>, page::Response& resp,
                  const LineMask& alsoMask) {
  const bool download = !form.get("download").empty();
  resp.status = 200;
  if (download) {
    const Collected logs = collect(kAll, kAll, kAll, kDownloadBytes, alsoMask);
    std::string out = "Quorvelan 运行日志 " + base::localTimeText(base::nowUnix()) + "\n";
    for (const Section& s : logs.sections) {
      out += s.title.empty() ? std::string("\n==== 活动日志 ====\n") : "\n==== 节点 " + s.title + " ====\n";
      for (const TimedLine& l : s.lines) {
        if (!l.time.empty()) out.append("[").append(l.time).append("] ");
        out.append(l.text).append("\n");
      }
    }
    if (logs.more > 0) out += "\n" + moreText(logs.more) + "\n";
    page::setPlainText(resp, 200, out);
    resp.headers.emplace_back("Content-Disposition",
                              "attachment; filename=\"quorvelan-logs-" + fileStamp() + ".txt\"");
    return;
  }
  const Collected logs = collect(kActivityLines, kNodeLines, kShownLineBytes, kTailBytes, alsoMask);
  const std::vector<Section>& sections = logs.sections;
  std::string& out = resp.body;
  out = "{\"activity\":";
  appendLinesJson(out, sections.front().lines);
  out += ",\"nodes\":[";
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (i > 1) out += ',';
    out += "{\"node\":";
    base::json::appendQuoted(out, sections[i].title);
    out += ",\"lines\":";
    appendLinesJson(out, sections[i].lines);
    out += '}';
  }
  out += "],\"more\":" + std::to_string(logs.more) + "}\n";
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"}};
}

}  // namespace tunnel
