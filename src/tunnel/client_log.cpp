/*
 * Turns the tunnel clients' raw output into text that may be shown, and opens the files that
 * clients append to. A line takes a fixed path: stored secrets are masked first, then the leading
 * time is split off, then control characters and bad bytes are drawn visibly and the length is
 * cut. serveLogView runs whole files through this by way of collect, while nodeReason does it for
 * the newest problem line of one node. Nothing is kept in memory between calls: settings and logs
 * are read again for each request.
 */
#include "tunnel/client_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/bounded_file.h"
#include "runtime/client_logs.h"
#include "runtime/paths.h"
#include "tunnel/link_state.h"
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

// Answers false instead of reading past the end, so callers may probe offsets a short line does
// not have.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigit(s[pos + i])) return false;
  }
  return true;
}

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

// Each search resumes behind the inserted text, so a replacement is never replaced again. The
// searched text must not be empty: it would match at every position and the loop would not end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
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

std::vector<TimedLine> shownLines(const std::vector<std::string>& raw, const std::vector<std::string>& secrets,
                                  std::size_t maxBytes) {
  std::vector<TimedLine> out;
  out.reserve(raw.size());
  for (std::string_view line : raw) {
    // Without this, a line ended by CR LF would show a visible picture of the CR at its end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Masking must come before the cut below: a secret that straddles the limit would otherwise be
    // cut in two, and its first part would no longer match.
    TimedLine split = splitTime(maskSecrets(line, secrets));
    split.text = visibleLine(split.text, maxBytes);
    out.push_back(std::move(split));
  }
  return out;
}

// The activity log first, then one section per client log in file order.
std::vector<Section> collect(std::size_t activityLines, std::size_t nodeLines, std::size_t maxBytes,
                             std::size_t tailBytes) {
  const state::Config cfg = state::loadConfig();
  const std::vector<std::string> secrets = storedSecrets(cfg);
  // The files are bounded before they are listed and read, so a flood is cut down before its lines
  // are loaded.
  frame::boundClientLogs();
  std::vector<Section> sections;
  sections.push_back({"", shownLines(frame::tailLines(frame::paths().logFile, activityLines, tailBytes), secrets,
                                     maxBytes)});
  const std::map<std::string, std::string> names = nodeNamesByToken(cfg);
  for (const std::string& file : frame::clientLogFiles()) {
    const std::string token = frame::clientLogToken(file);
    auto named = names.find(token);
    // A file whose node is no longer known is still shown, under its token.
    sections.push_back({named != names.end() ? named->second : token,
                        shownLines(frame::tailLines(file, nodeLines, tailBytes), secrets, maxBytes)});
  }
  return sections;
}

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

}  // namespace

// The writer and nodeReason both come through here, so blanks around a node's name cannot send
// them to different files.
std::string clientLogPath(std::string_view node) { return frame::clientLogFile(safeServerName(base::trim(node))); }

// On success the caller owns the descriptor and has to close it.
base::Result<int> openClientLog(std::string_view node) {
  const std::string path = clientLogPath(node);
  // open creates the file but not its directory, so the directory has to be there first.
  if (base::Status st = base::makeDirs(frame::clientLogDir(), 0750); !st) return std::unexpected(st.error());
  frame::boundInPlace(path, frame::kClientLogCap);
  // O_NOFOLLOW: a link planted in the data directory must not make the
  // client write into some other file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return std::unexpected(base::errnoError("open", path, errno));
  return fd;
}

std::vector<std::string> storedSecrets(const state::Config& cfg) {
  std::vector<std::string> out;
  for (const std::string* s : {&cfg.VerifyKey, &cfg.Password}) {
    if (!s->empty()) out.push_back(*s);
    // The client is given the key trimmed; the file keeps it as received.
    const std::string_view trimmed = base::trim(*s);
    // Added only when trimming changed something; otherwise the same secret would be listed twice.
    if (!trimmed.empty() && trimmed.size() != s->size()) out.emplace_back(trimmed);
  }
  // The longer first: one secret inside another must not leave the rest of
  // the longer one showing.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string maskSecrets(std::string_view line, const std::vector<std::string>& secrets) {
  std::string out(line);
  // Relies on the order storedSecrets gives: the list is applied as it comes, longest first.
  for (const std::string& s : secrets) {
    if (!s.empty()) replaceAll(out, s, kMask);
  }
  // A key the client was given earlier is no longer stored, but it is
  // still a key.
  constexpr std::string_view kArg = "-vkey=";
  // kArg is lower case and the line is lowered while comparing, so -VKEY= matches too, and --vkey=
  // matches from its second dash.
  for (std::size_t at = 0; at + kArg.size() <= out.size(); ++at) {
    bool same = true;
    for (std::size_t j = 0; j < kArg.size() && same; ++j) same = lowerAscii(out[at + j]) == kArg[j];
    if (!same) continue;
    const std::size_t from = at + kArg.size();
    std::size_t to = from;
    if (to < out.size() && (out[to] == '"' || out[to] == '\'')) {
      const std::size_t close = out.find(out[to], to + 1);
      // The closing quote belongs to the masked part. With no closing quote, all the rest of the
      // line is masked, since the value's end is unknown.
      to = close == std::string::npos ? out.size() : close + 1;
    } else {
      while (to < out.size() && out[to] != ' ' && out[to] != '\t' && out[to] != '"' && out[to] != '\'') ++to;
    }
    out.replace(from, to - from, kMask);
    // Continues behind the mask; the 1 is taken off because the loop adds it again. In `-vkey="old
    // key" -type=tcp` the scan goes on at the blank before -type.
    at = from + kMask.size() - 1;
  }
  return out;
}

std::string visibleLine(std::string_view line, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(line.size(), maxBytes) + 4);
  std::size_t pos = 0;
  while (pos < line.size()) {
    // Moves pos past the character it read, which is what brings the loop to its end.
    char32_t r = base::decodeRune(line, pos);
    if (r < 0x20) r = 0x2400 + r;  // ␀ ... ␟
    if (r == 0x7f) r = 0x2421;     // ␡
    std::string one;
    base::appendRune(one, r);
    // The limit counts bytes written, not read: a tab is one byte in the file but three as its
    // picture. The cut mark comes on top, so a cut line can be three bytes longer than maxBytes.
    if (out.size() + one.size() > maxBytes) {
      out += "…";
      break;
    }
    out += one;
  }
  return out;
}

// Only the shape is checked, not whether the month or hour exists. On any mismatch the line is
// returned untouched with an empty time.
TimedLine splitTime(std::string_view line) {
  std::size_t p = 0;
  const bool bracket = !line.empty() && line[0] == '[';
  if (bracket) p = 1;
  // year sep month sep day (' ' or 'T') hh:mm:ss
  if (!digitsAt(line, p, 4) || p + 19 > line.size()) return {"", std::string(line)};
  const char sep = line[p + 4];
  if ((sep != '-' && sep != '/') || !digitsAt(line, p + 5, 2) || line[p + 7] != sep || !digitsAt(line, p + 8, 2) ||
      (line[p + 10] != ' ' && line[p + 10] != 'T') || !digitsAt(line, p + 11, 2) || line[p + 13] != ':' ||
      !digitsAt(line, p + 14, 2) || line[p + 16] != ':' || !digitsAt(line, p + 17, 2)) {
    return {"", std::string(line)};
  }
  // Both separators and a 'T' are rewritten, so times from different writers look the same; the
  // fraction of a second is dropped.
  std::string time(line.substr(p, 19));
  time[4] = '-';
  time[7] = '-';
  time[10] = ' ';
  std::size_t end = p + 19;
  if (end < line.size() && (line[end] == '.' || line[end] == ',')) {
    ++end;
    while (end < line.size() && isDigit(line[end])) ++end;
  }
  if (bracket) {
    if (end >= line.size() || line[end] != ']') return {"", std::string(line)};
    ++end;
  }
  // Text glued to the time means it was no plain time: "07:08:09x" is refused, and so is a zone
  // suffix such as "07:08:09Z".
  if (end < line.size() && line[end] != ' ' && line[end] != '\t') return {"", std::string(line)};
  while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
  return {std::move(time), std::string(line.substr(end))};
}

bool readsAsProblem(std::string_view line) {
  // The time goes first, because a bracketed time would otherwise stand where the level marker is
  // looked for.
  const TimedLine split = splitTime(line);
  const std::string_view text = base::trimAscii(split.text);
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The bounds admit one to eight characters between the brackets, eight being the length of
    // "critical". "[]" and longer tags fall through to the word search, as unknown markers do.
    if (close != std::string_view::npos && close > 1 && close <= 9) {
      std::string level;
      for (char c : text.substr(1, close - 1)) level += lowerAscii(c);
      constexpr std::string_view kProblem[] = {"e", "w", "f", "c", "err", "error", "warn", "warning", "fatal", "crit", "critical"};
      constexpr std::string_view kOther[] = {"i", "d", "t", "n", "info", "debug", "trace", "notice"};
      if (std::ranges::find(kProblem, level) != std::end(kProblem)) return true;
      if (std::ranges::find(kOther, level) != std::end(kOther)) return false;
    }
  }
  return hasWord(text, "error") || hasWord(text, "warn") || hasWord(text, "warning") || hasWord(text, "fatal");
}

std::string nodeReason(std::string_view node, const std::vector<std::string>& secrets) {
  const std::vector<std::string> lines = frame::tailLines(clientLogPath(node), kReasonLines, 256 * 1024);
  // Walks from the newest line back, so the first problem met is the latest one.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!readsAsProblem(*it)) continue;
    std::string_view line = *it;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string text = visibleLine(base::trimAscii(splitTime(maskSecrets(line, secrets)).text),
                                         std::numeric_limits<std::size_t>::max());
    // 120 characters, not bytes.
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < kReasonChars) {
      (void)base::decodeRune(text, pos);
      ++count;
    }
    // A text of exactly 120 characters ends with pos at its size and gets no mark. "[E] " followed
    // by 200 letters keeps 4 + 116 characters and gains one.
    return pos < text.size() ? text.substr(0, pos) + "…" : text;
  }
  return {};
}

void fillNodeReasons(frame::PageData& page) {
  frame::boundClientLogs();
  fillNodeReasonsReadOnly(page);
}

// page.Config and page.NodeLinks must be filled before this call: the secrets to mask come from
// the first, the rows to explain from the second.
void fillNodeReasonsReadOnly(frame::PageData& page) {
  if (page.NodeLinks.empty()) return;
  const std::vector<std::string> secrets = storedSecrets(page.Config);
  for (frame::NodeLinkInfo& link : page.NodeLinks) {
    if (link.Link != "up") link.Reason = nodeReason(link.Node, secrets);
  }
}

void serveLogView(const frame::Form& form, frame::Response& resp) {
  const bool download = !form.get("download").empty();
  resp.status = 200;
  if (download) {
    // No limit on lines or on the length of a line here; only the bytes read per file are limited.
    const std::vector<Section> sections =
        collect(kAll, kAll, kAll, kDownloadBytes);
    std::string& out = resp.body;
    out = "Quorvelan 运行日志 " + base::localTimeText(base::nowUnix()) + "\n";
    for (const Section& s : sections) {
      out += s.title.empty() ? std::string("\n==== 活动日志 ====\n") : "\n==== 节点 " + s.title + " ====\n";
      for (const TimedLine& l : s.lines) {
        if (!l.time.empty()) out.append("[").append(l.time).append("] ");
        out.append(l.text).append("\n");
      }
    }
    // no-store keeps the logs out of caches, and nosniff stops a browser from treating text in
    // them as a page.
    resp.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"Content-Disposition", "attachment; filename=\"quorvelan-logs-" + fileStamp() + ".txt\""},
                    {"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"}};
    return;
  }
  const std::vector<Section> sections = collect(kActivityLines, kNodeLines, kShownLineBytes, kTailBytes);
  std::string& out = resp.body;
  out = "{\"activity\":";
  // front() always exists, because collect adds the activity section even when its log has no
  // lines.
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
  out += "]}\n";
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"}};
}

}  // namespace tunnel
