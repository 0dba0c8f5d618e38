/*
 * Compares what the service says of the connection with what the NAS sees of its nodes, and keeps
 * the outcome as one tab-separated line on disk. observeService and serviceViewShown work on plain
 * values: the caller hands them the time and the state. noteServiceObservation joins them to the
 * disk: under the file lock it reads the stored line, applies one observation and replaces the
 * file when due. Only after that does it write the history and activity lines. A file that can't
 * be read or parsed counts as no state, so the next observation starts afresh.
 */
#include "tunnel/service_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "runtime/file_lock.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tunnel/link_history.h"
#include "tunnel/presence.h"

namespace tunnel {
namespace {

// Ample: the longest line the parser accepts is 113 bytes, with 32 digits of client and two
// numbers of 19 digits.
constexpr std::size_t kMaxBytes = 4096;
// Holds a space but no tab, so it stays one field. Changing it makes every file already stored
// read as no state.
constexpr std::string_view kMagic = "service_view 1";

// The whole value must be a number from 0 to 86400. "300s", "-1" and "86401" give the fallback,
// and so does an overflow, which strtol turns into a huge value.
std::int64_t secondsFromEnv(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end != v && *end == '\0' && n >= 0 && n <= 86400 ? n : fallback;
}

// Nineteen digits are the most an int64 can need; from_chars reports the 19-digit values that
// still don't fit. Trailing characters, blanks and a leading plus are refused.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t n = 0;
  if (s.empty() || s.size() > 19) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// The views point into the caller's text, which must outlive them. Empty fields are kept, so a
// line with six tabs gives seven fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1)) {
    out.push_back(line.substr(0, tab));
  }
  out.push_back(line);
  return out;
}

bool plainClient(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has words for the two real sides only; none would get the second sentence. The lines
// observeService makes carry a real side.
std::string sideWords(MismatchSide side) {
  return side == MismatchSide::nasUp ? "服务端显示未连接，但本机节点在线" : "服务端显示已连接，但本机没有在线的节点";
}

// The activity log's line of a history line, as the event list says it.
std::string activityText(const ServiceViewLine& line) {
  if (line.kind == "service-mismatch") return sideWords(line.side) + "，已持续 " + elapsedText(line.seconds);
  return "服务端与本机的连接状态恢复一致（此前" + sideWords(line.side) + "，持续 " + elapsedText(line.seconds) + "）";
}

}  // namespace

// Zero gets through secondsFromEnv but is no use as an interval, so it falls back to 300 here.
std::int64_t serviceCheckSeconds() {
  const std::int64_t s = secondsFromEnv("QUORVELAN_SERVICE_CHECK_SECONDS", kServiceCheckSeconds);
  return s > 0 ? s : kServiceCheckSeconds;
}

// Zero is kept here: a disagreement is then told at its very first observation.
std::int64_t serviceMismatchSeconds() {
  return secondsFromEnv("QUORVELAN_SERVICE_MISMATCH_SECONDS", kServiceMismatchSeconds);
}

// 1800 + 2 * 300 = 2400 seconds by default. A state just short of the rewrite's age at one check
// is rewritten only at a later one, and must not vanish from the page in between.
std::int64_t serviceViewCurrentSeconds() { return kServiceViewRewriteSeconds + 2 * serviceCheckSeconds(); }

std::string_view mismatchToken(MismatchSide side) {
  switch (side) {
    case MismatchSide::nasUp: return "nas-up";
    case MismatchSide::nasDown: return "nas-down";
    case MismatchSide::none: break;
  }
  return "";
}

// Only nasDown asks whether the tunnel should run, since after a stop no node is expected to be
// up. An unknown flag gives none, which would read as an end, so observeService leaves it out
// before calling.
MismatchSide disagreement(service::ConnectFlag flag, bool nasUp, bool wanted) {
  if (flag == service::ConnectFlag::notConnected && nasUp) return MismatchSide::nasUp;
  if (flag == service::ConnectFlag::connected && !nasUp && wanted) return MismatchSide::nasDown;
  return MismatchSide::none;
}

std::string ServiceViewLine::text() const { return std::string(mismatchToken(side)) + " " + std::to_string(seconds); }

ServiceViewStep observeService(const ServiceViewState& before, const ServiceObservation& o,
                               const ServiceViewRules& rules) {
  ServiceViewStep step;
  // Another sub-client is another flag: what was seen of the old one says
  // nothing of it.
  ServiceViewState s = before.client == o.client ? before : ServiceViewState{o.client};
  // Must come before the flag is overwritten. The client is compared with the old state because s
  // already carries the new one.
  bool changed = s.flag != o.flag || s.client != before.client;
  s.flag = o.flag;
  // A flag written in no known way is no observation of the connection.
  if (o.flag != service::ConnectFlag::unknown) {
    const MismatchSide now = disagreement(o.flag, o.nasUp, o.wanted);
    // A clock set back past the first observation starts the count again.
    if (now != s.side || (now != MismatchSide::none && o.now < s.since)) {
      // Uses the old side and start, so it comes before both are replaced. With a clock set back
      // from 1000 to 200 the length is 0, not -800. A disagreement that was never told ends
      // without a line.
      if (s.told) step.lines.push_back({"service-agreed", s.side, std::max<std::int64_t>(0, o.now - s.since)});
      s.side = now;
      // Zero goes with none: parseServiceView rejects a start time without a side.
      s.since = now == MismatchSide::none ? 0 : o.now;
      s.told = false;
      changed = true;
    }
    // Checked after the side is settled, so a limit of 0 tells a new disagreement at once. One
    // begun at 1000 is told at 1300 with the default limit, and told keeps it from being repeated.
    if (s.side != MismatchSide::none && !s.told && o.now - s.since >= rules.mismatchSeconds) {
      s.told = true;
      step.lines.push_back({"service-mismatch", s.side, o.now - s.since});
      changed = true;
    }
  }
  // Without the last test, a stored time ahead of a clock set back would hold off the periodic
  // rewrite until the clock caught up.
  step.write = changed || o.now - s.at >= rules.rewriteSeconds || o.now < s.at;
  // The time of the last write, not of the last observation: it stays put when nothing is written,
  // so state and file agree.
  if (step.write) s.at = o.now;
  step.state = std::move(s);
  return step;
}

page::ServiceViewInfo serviceViewShown(const ServiceViewState& s, std::int64_t now, std::string_view client, bool nasUp,
                                       bool wanted, std::int64_t currentSeconds) {
  page::ServiceViewInfo shown;
  // Only the caller's choice is trimmed; the stored client is compared as it is.
  if (s.client.empty() || s.client != base::trim(client) || s.flag == service::ConnectFlag::unknown) return shown;
  // A stored word from too long ago, or from a clock far ahead, is no word
  // of the service now.
  if (now - s.at > currentSeconds || s.at - now > 60) return shown;
  const bool connected = s.flag == service::ConnectFlag::connected;
  shown.Flag = std::string(service::connectFlagToken(s.flag));
  shown.Text = connected ? "服务端：已连接" : "服务端：未连接";
  // The stored side is tested against the nodes as they are now. If the node went down after
  // nas-up was told, the flag still shows but the sentence would be untrue.
  if (!s.told || disagreement(s.flag, nasUp, wanted) != s.side) return shown;
  shown.Side = std::string(mismatchToken(s.side));
  const std::int64_t lasted = now - s.since;
  // Under a minute the length is left out. It can even be negative, as a stored time up to 60
  // seconds ahead is accepted above.
  const std::string shows = lasted >= 60 ? "服务端已有 " + elapsedText(lasted) + "显示" : std::string("服务端显示");
  shown.Mismatch = s.side == MismatchSide::nasUp
                       ? shows + "未连接，但本机节点在线：外网可能无法访问，建议运行自检"
                       : shows + "已连接，但本机没有在线的节点：可能有其他设备正在使用同一客户端";
  return shown;
}

std::string serviceViewPath() { return base::joinPath({runtime::paths().varDir, "service_view"}); }

// Seven fields: magic, client, flag, time written, side, start, told. No side is written as "-".
// The flag's words must match the literals in parseServiceView, or the line won't read back.
std::string serviceViewText(const ServiceViewState& s) {
  const std::string_view side = mismatchToken(s.side);
  return std::string(kMagic) + "\t" + s.client + "\t" + std::string(service::connectFlagToken(s.flag)) + "\t" +
         std::to_string(s.at) + "\t" + (side.empty() ? std::string("-") : std::string(side)) + "\t" +
         std::to_string(s.since) + "\t" + (s.told ? "1" : "0") + "\n";
}

ServiceViewState parseServiceView(std::string_view text) {
  if (!text.ends_with('\n')) return {};
  text.remove_suffix(1);
  const std::vector<std::string_view> f = fields(text);
  if (f.size() != 7 || f[0] != kMagic || !plainClient(f[1])) return {};
  ServiceViewState s;
  s.client = std::string(f[1]);
  if (f[2] == "connected") {
    s.flag = service::ConnectFlag::connected;
  } else if (f[2] == "not-connected") {
    s.flag = service::ConnectFlag::notConnected;
  } else if (f[2] != "unknown") {
    // "unknown" passes and keeps the default flag. Any other word drops the whole state, so no
    // half-filled one gets out.
    return {};
  }
  if (f[4] == "nas-up") {
    s.side = MismatchSide::nasUp;
  } else if (f[4] == "nas-down") {
    s.side = MismatchSide::nasDown;
  } else if (f[4] != "-") {
    return {};
  }
  const std::optional<std::int64_t> at = number(f[3]);
  const std::optional<std::int64_t> since = number(f[5]);
  if (!at || !since || (f[6] != "0" && f[6] != "1")) return {};
  s.at = *at;
  s.since = *since;
  s.told = f[6] == "1";
  // observeService never leaves a start or a told mark without a side, so such a line is refused.
  if (s.side == MismatchSide::none && (s.told || s.since != 0)) return {};
  return s;
}

ServiceViewState readServiceView(const std::string& path) {
  base::Result<std::string> text = base::readRegularFileLimited(path, kMaxBytes);
  return text ? parseServiceView(*text) : ServiceViewState{};
}

base::Status writeServiceView(const std::string& path, const ServiceViewState& s) {
  return base::replaceFile(path, serviceViewText(s), 0600);
}

ServiceViewState noteServiceObservation(const ServiceObservation& o) {
  ServiceViewRules rules;
  rules.mismatchSeconds = serviceMismatchSeconds();
  // Declared outside the locked block because its lines are written after the lock is released.
  ServiceViewStep step;
  {
    const std::string path = serviceViewPath();
    if (!base::makeDirs(runtime::paths().varDir, 0750)) return {};
    // Two observers at once (a page view, the supervisor) would otherwise
    // both count a disagreement's start, or both write its line.
    const runtime::FileLock lock(path + ".lock", runtime::LockMode::exclusive, runtime::LockWait::yes, 0600);
    // Without the lock the observation is not applied: the stored state is returned as it stands
    // and no line is written.
    if (!lock.held()) return readServiceView(path);
    step = observeService(readServiceView(path), o, rules);
    if (step.write) {
      if (base::Status st = writeServiceView(path, step.state); !st) {
        runtime::writeLog("服务端状态无法写入文件：" + st.error().text());
      }
    }
  }
  for (const ServiceViewLine& line : step.lines) {
    recordHistory(line.kind, line.text());
    runtime::writeActivity(activityText(line));
  }
  return step.state;
}

base::Status forgetServiceView() {
  base::Status first = base::removeFile(serviceViewPath());
  // The temporary is removed even when the first removal failed; the earlier error is the one
  // returned.
  if (base::Status st = base::removeFile(serviceViewPath() + ".tmp"); !st && first) first = st;
  return first;
}

}  // namespace tunnel
