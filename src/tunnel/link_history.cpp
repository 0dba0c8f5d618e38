#include "tunnel/link_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "runtime/file_lock.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace tunnel {
namespace {

// A node address is the only outside text in a line; the service's answers
// bound it far below this.
constexpr std::size_t kMaxText = 300;
// A heartbeat is rewritten in place at one fixed size: never a short file.
constexpr std::size_t kHeartbeatSize = 128;

// The lock sits on a file of its own because compaction renames a new file over the history. A
// lock on the history itself would stay with the replaced inode, and later openers would not meet
// it.
std::string lockPath(const std::string& path) { return path + ".lock"; }

runtime::FileLock historyLock(const std::string& path, runtime::LockMode mode) {
  return runtime::FileLock(lockPath(path), mode, runtime::LockWait::yes);
}

// Keeps the text to one line and one field: control characters, tab and newline among them, become
// spaces. The length test comes before a rune is added, so a rune is never split: with 299 bytes
// kept, a two-byte rune ends the text at 299.
std::string cleanText(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t r = base::decodeRune(text, pos);
    if (out.size() + (pos - start) > kMaxText) break;
    if (r < 0x20 || r == 0x7f) {
      out += ' ';
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::optional<std::int64_t> parseNumber(std::string_view digits, std::size_t maxDigits = 12) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  std::int64_t t = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
  if (ec != std::errc() || end != digits.data() + digits.size() || t < 0) return std::nullopt;
  return t;
}

struct ParsedStamp {
  std::int64_t wall = 0;
  std::string_view boot;
  std::int64_t mono = -1;
};

// "<wall>" or "<wall>+<8 hex>:<boot seconds>".
std::optional<ParsedStamp> parseStamp(std::string_view s) {
  const std::size_t plus = s.find('+');
  ParsedStamp p;
  std::optional<std::int64_t> wall = parseNumber(s.substr(0, plus));
  if (!wall) return std::nullopt;
  p.wall = *wall;
  if (plus == std::string_view::npos) return p;
  std::string_view rest = s.substr(plus + 1);
  const std::size_t colon = rest.find(':');
  if (colon != 8) return std::nullopt;
  p.boot = rest.substr(0, 8);
  if (!std::all_of(p.boot.begin(), p.boot.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::optional<std::int64_t> mono = parseNumber(rest.substr(colon + 1));
  if (!mono) return std::nullopt;
  p.mono = *mono;
  return p;
}

struct Line {
  ParsedStamp at;
  std::string_view stamp;  // as written: a session's name
  std::string_view kind;
  std::string_view text;
};

// A whole line (without its newline) split into its three fields. Text
// never holds a tab: one that does is two torn lines run together; and no
// line ends in one: that is how an append ends a line torn before it.
std::optional<Line> parseLine(std::string_view line) {
  if (line.ends_with('\t')) return std::nullopt;
  const std::size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return std::nullopt;
  std::optional<ParsedStamp> at = parseStamp(line.substr(0, tab1));
  if (!at) return std::nullopt;
  Line l{*at, line.substr(0, tab1), {}, {}};
  std::string_view rest = line.substr(tab1 + 1);
  const std::size_t tab2 = rest.find('\t');
  l.kind = rest.substr(0, tab2);
  if (tab2 != std::string_view::npos) {
    l.text = rest.substr(tab2 + 1);
    if (l.text.find('\t') != std::string_view::npos) return std::nullopt;
  }
  if (l.kind.empty()) return std::nullopt;
  return l;
}

// Returns a view of the literal, not of the argument. Node keeps this view after the line it came
// from is gone, so returning kind itself would tie it to the input buffer.
std::optional<std::string_view> nodeState(std::string_view kind) {
  for (std::string_view s : {"up", "connecting", "down", "gone"}) {
    if (kind == s) return s;
  }
  return std::nullopt;
}

bool isOutage(std::string_view state) { return state == "connecting" || state == "down"; }
// Time that counts towards MeantSeconds. "stopped" and "unknown" are left out, so neither a
// deliberate stop nor missing data lowers the share of time up.
bool isMeant(std::string_view state) { return state == "up" || isOutage(state); }

// A flapping line's figures: "<n> <drops> <up> <longest> <worst> <node>".
struct Flap {
  std::int64_t changes = 0, drops = 0, up = 0, longest = 0;
  std::string_view worst;
  std::string_view node;
};

std::optional<Flap> parseFlap(std::string_view text) {
  std::string_view words[5];
  for (std::string_view& w : words) {
    const std::size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    w = text.substr(0, sp);
    text.remove_prefix(sp + 1);
  }
  Flap f;
  std::optional<std::int64_t> n[4];
  for (int i = 0; i < 4; ++i) {
    n[i] = parseNumber(words[i]);
    if (!n[i]) return std::nullopt;
  }
  f.changes = *n[0];
  f.drops = *n[1];
  f.up = *n[2];
  f.longest = *n[3];
  f.worst = words[4];
  f.node = text;
  if (f.changes == 0 || !isMeant(f.worst) || f.node.empty()) return std::nullopt;
  return f;
}

// The cause words of a cause line, as the sampler writes them.
constexpr std::pair<Cause, std::string_view> kCauseTokens[] = {
    {Cause::connectionRefused, "connection-refused"},
    {Cause::timedOut, "timed-out"},
    {Cause::nameNotFound, "name-not-found"},
    {Cause::keyRefused, "key-refused"},
    {Cause::versionMismatch, "version-mismatch"},
    {Cause::closedByServer, "closed-by-server"},
    {Cause::unreachable, "unreachable"},
    {Cause::other, "other"},
};

std::string_view causeToken(Cause cause) {
  for (const auto& [c, token] : kCauseTokens) {
    if (c == cause) return token;
  }
  return "other";
}

// "<cause> <node>".
struct NodeCause {
  Cause cause = Cause::other;
  std::string_view node;
};

std::optional<NodeCause> parseNodeCause(std::string_view text) {
  const std::size_t sp = text.find(' ');
  if (sp == std::string_view::npos || sp + 1 >= text.size()) return std::nullopt;
  const std::string_view token = text.substr(0, sp);
  for (const auto& [c, t] : kCauseTokens) {
    if (t == token) return NodeCause{c, text.substr(sp + 1)};
  }
  return std::nullopt;  // a cause of a newer version: nothing to say of it
}

// "<ms> <age> <node>": a node's round trip over five minutes, measured
// `age` seconds (boot clock) before its line.
struct RttLine {
  std::int64_t ms = 0;
  std::int64_t age = 0;
  std::string_view node;
};

std::optional<RttLine> parseRtt(std::string_view text) {
  const std::size_t sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const std::size_t sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 + 1 >= text.size()) return std::nullopt;
  const std::optional<std::int64_t> ms = parseNumber(text.substr(0, sp1), 7);
  const std::optional<std::int64_t> age = parseNumber(text.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!ms || !age) return std::nullopt;
  return RttLine{*ms, *age, text.substr(sp2 + 1)};
}

std::string causeReason(Cause cause) {
  const std::string_view sentence = causeSentence(cause);
  return sentence.empty() ? std::string("连接失败") : std::string(sentence);
}

// Why a node that was up is not, for the activity log.
std::string outageReason(LinkState state, Cause cause) {
  if (cause != Cause::none) return causeReason(cause);
  return state == LinkState::down ? "客户端未运行" : "会话中断";
}

// The supervisor writes why it reconnected, and why that failed, in its own
// log's words (supervisor/resident.cpp); the page says them in Chinese. A
// text of none of these shapes (an error of the service or of a start,
// often Chinese already) stays as written.
std::string supervisorWords(std::string_view text) {
  auto between = [&](std::string_view head, std::string_view tail, std::string_view& mid) {
    if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size()) return false;
    mid = text.substr(head.size(), text.size() - head.size() - tail.size());
    return true;
  };
  std::string_view mid;
  if (between("the client of ", " has ended", mid)) return "节点 " + std::string(mid) + " 的客户端已退出";
  if (between("the node ", " refused the connection key", mid)) return "节点 " + std::string(mid) + " 拒绝了连接密钥";
  if (between("no working session with ", " s", mid)) {
    const std::size_t sep = mid.rfind(" for ");
    if (sep != std::string_view::npos) {
      if (std::optional<std::int64_t> n = parseNumber(mid.substr(sep + 5))) {
        return "节点 " + std::string(mid.substr(0, sep)) + " 已 " + base::durationText(*n) + "没有可用的会话";
      }
    }
  }
  if (text == "the clients did not stay up") return "客户端未能保持连接";
  if (text == "connection key refused") return "连接密钥被拒绝";
  if (text == "the service refused the login earlier") return "服务此前拒绝了登录";
  return std::string(text);
}

page::HistoryEventInfo made(std::int64_t at, std::string kind, std::string node = {}, std::string reason = {},
                            std::string detail = {}) {
  page::HistoryEventInfo e;
  e.At = at;
  e.Kind = std::move(kind);
  e.Node = std::move(node);
  e.Reason = std::move(reason);
  e.Detail = std::move(detail);
  return e;
}

// The node a line speaks of, if any.
std::string_view lineNode(const Line& l) {
  if (nodeState(l.kind)) return l.text;
  if (l.kind == "flapping") {
    if (std::optional<Flap> f = parseFlap(l.text)) return f->node;
  }
  return {};
}

// Where on the view's clock a stamp lies: by its boot seconds when it is of
// this boot, else at its wall time.
std::int64_t place(const ParsedStamp& s, const HistoryView& view) {
  if (!view.boot.empty() && s.boot == view.boot && s.mono >= 0 && view.nowMono >= s.mono) {
    return view.now - (view.nowMono - s.mono);
  }
  return s.wall;
}

struct Placed {
  Line line;
  std::int64_t at;
};

// The part of a clipped stretch that a flapping summary's figures keep.
page::HistorySpanInfo clipSpan(const page::HistorySpanInfo& s, std::int64_t start, std::int64_t end) {
  page::HistorySpanInfo out = s;
  out.Start = start;
  out.End = end;
  const std::int64_t whole = s.End - s.Start;
  if (s.Changes > 0 && whole > 0 && end - start < whole) {
    const std::int64_t part = end - start;
    out.Up = s.Up * part / whole;
    out.Drops = static_cast<int>(static_cast<std::int64_t>(s.Drops) * part / whole);
    out.Changes = std::max(1, static_cast<int>(static_cast<std::int64_t>(s.Changes) * part / whole));
    out.Longest = std::min(s.Longest, part);
  }
  return out;
}

// The state machine over the lines, in file order, each placed on the
// view's clock.
class Summary {
 public:
  explicit Summary(const HistoryView& view) : view_(view), from_(view.now - view.span) {}

  void line(const Line& l, std::int64_t t) {
    const bool stamped = !l.at.boot.empty();
    if (std::optional<std::string_view> state = nodeState(l.kind)) {
      if (l.text.empty()) return;
      last_ = t;
      sampled(t, stamped);
      if (stopped_) return;  // the owner's stop decides until the next start
      // Files of older versions wrote nothing when a reconnect worked: the
      // sampler's next line came after it.
      resolveAttempt(Outcome::ok, {});
      nodeLine(std::string(l.text), *state, t, stamped);
      nodeEvent(std::string(l.text), *state, t);
      return;
    }
    const std::string_view k = l.kind;
    if (k == "flapping") {
      std::optional<Flap> f = parseFlap(l.text);
      if (!f) return;
      sampled(t, stamped);
      if (!stopped_) flapLine(*f, t);
    } else if (k == "cause") {
      std::optional<NodeCause> c = parseNodeCause(l.text);
      if (!c) return;
      sampled(t, stamped);
      if (!stopped_) causeEvent(std::string(c->node), c->cause, t);
    } else if (k == "sampling") {
      // A sampler that left no end line died; what it showed lasts only as
      // far as its last word (older samplers restated: a few samples more).
      closeAll(samplerAlive_ ? std::min(t, samplerLast_ + (samplerStamped_ ? 0 : 3 * interval_)) : t);
      if (std::optional<std::int64_t> s = parseNumber(l.text); s && *s > 0 && *s <= 3600) interval_ = *s;
      samplerAlive_ = true;
      session_ = std::string(l.stamp);
      sampled(t, stamped);
      resolveAttempt(Outcome::cut, {});
    } else if (k == "sampling-end") {
      closeAll(t);
      samplerAlive_ = false;
      resolveAttempt(Outcome::cut, {});
    } else if (k == "gap") {
      std::optional<ParsedStamp> since = parseStamp(l.text);
      if (!since) return;
      const std::int64_t at = std::min(place(*since, view_), t);
      closeAll(at);
      // A flapping summary written with the gap ends where the gap begins.
      for (auto& [name, node] : nodes_) {
        if (!node.spans.empty() && node.spans.back().Changes > 0 && node.spans.back().End == t) {
          node.spans.back().End = std::max(node.spans.back().Start, at);
        }
      }
      sampled(t, stamped);
    } else if (k == "stop") {
      closeAll(t);
      if (!stopped_) stoppedSince_ = t;
      stopped_ = true;
      resolveAttempt(Outcome::cut, {});
      // What a start brings up afterwards is a fresh connect, not a recovery.
      for (auto& [name, e] : ev_) e = NodeEvents{};
      event(made(t, "stop"));
    } else if (k == "start") {
      if (stopped_) stops_.push_back({stoppedSince_, t, "stopped"});
      stopped_ = false;
      resolveAttempt(Outcome::cut, {});
      event(made(t, "start"));
    } else if (k == "reconnect") {
      sampled(t, stamped);
      resolveAttempt(Outcome::ok, {});
      attemptOpen_ = true;
      attemptSeq_ = -1;
      if (t >= from_) {
        ++reconnects_;
        lastReconnect_ = t;
        attemptSeq_ = event(made(t, "reconnect", {}, supervisorWords(l.text)));
      }
    } else if (k == "reconnected") {
      sampled(t, stamped);
      resolveAttempt(Outcome::ok, {});
    } else if (k == "reconnect-failed" || k == "login-refused") {
      sampled(t, stamped);
      const std::string why = k == "login-refused" ? std::string("服务拒绝登录") : supervisorWords(l.text);
      if (attemptOpen_) {
        resolveAttempt(Outcome::failed, why);
      } else if (k == "login-refused") {
        event(made(t, "login-refused"));
      } else {
        event(made(t, "gave-up", {}, why));
      }
    } else if (k == "alert") {
      event(made(t, "alert", {}, {}, std::string(l.text)));
    } else if (k == "service-mismatch" || k == "service-agreed") {
      if (!serviceViewEvent(k, l.text, t)) return;
    } else if (k == "rtt") {
      // Written long after it was measured, with whatever else was written:
      // it says nothing of the sampler's time.
      rttLine(l, t);
      return;
    } else {
      return;  // not a line of ours
    }
    last_ = t;
  }

  page::LinkHistoryInfo finish(std::int64_t earliestRead, const std::vector<std::string>& currentNodes) {
    const std::int64_t now = view_.now;
    std::int64_t end = now;
    if (!view_.samplerRunning) {
      end = std::min(end, samplerLast_ + (samplerStamped_ ? 0 : 3 * interval_));
      // A sampler that died without its end line sampled until its last
      // heartbeat, when that is of this boot (a power loss leaves none).
      const bool itsBeat = view_.aliveSession.empty() ? false : session_.empty() || view_.aliveSession == session_;
      if (samplerAlive_ && itsBeat && !view_.lastAlive.boot.empty() && view_.lastAlive.boot == view_.boot &&
          view_.lastAlive.mono >= 0) {
        const ParsedStamp beat{view_.lastAlive.wall, view_.lastAlive.boot, view_.lastAlive.mono};
        end = std::max(end, std::min(now, place(beat, view_)));
      }
    }
    for (auto& [name, node] : nodes_) close(node, end);
    if (!stopped_ && view_.stoppedNow) {
      // The stop line lies before what was read.
      stopped_ = true;
      stoppedSince_ = earliestRead;
    }
    if (stopped_) stops_.push_back({stoppedSince_, now, "stopped"});

    page::LinkHistoryInfo out;
    out.Shown = true;
    out.From = from_;
    out.To = now;
    out.Reconnects = reconnects_;
    out.LastReconnect = lastReconnect_;
    out.ReconnectsOk = reconnectsOk_;
    out.ReconnectsFailed = reconnectsFailed_;
    out.Events.assign(events_.rbegin(), events_.rend());
    out.HiddenEvents = hiddenEvents_;
    std::vector<std::string> names;
    for (const std::string& n : currentNodes) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    // The others that the window saw, the most recently seen first.
    std::vector<std::pair<std::int64_t, const std::string*>> others;
    for (const std::string& n : order_) {
      if (std::find(names.begin(), names.end(), n) != names.end()) continue;
      const Node& node = nodes_.at(n);
      if (!node.spans.empty() && node.spans.back().End > from_) others.emplace_back(node.spans.back().End, &n);
    }
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [at, n] : others) names.push_back(*n);
    if (names.size() > kMaxHistoryNodes) {
      out.HiddenNodes = static_cast<std::int64_t>(names.size() - kMaxHistoryNodes);
      names.resize(kMaxHistoryNodes);
    }
    for (const std::string& n : names) {
      auto it = nodes_.find(n);
      out.Nodes.push_back(nodeInfo(n, it == nodes_.end() ? std::vector<page::HistorySpanInfo>{} : it->second.spans));
    }
    pendingRtt();
    for (page::NodeHistoryInfo& node : out.Nodes) rttFigures(node);
    return out;
  }

 private:
  struct Node {
    bool open = false;
    bool stamped = false;  // its last line: one of a sampler that restates nothing
    std::string_view state;
    std::int64_t since = 0;
    std::int64_t seen = 0;
    std::vector<page::HistorySpanInfo> spans;
  };

  // The longest silence a state survives. The sampler writes an unchanged state again once
  // kRefreshSeconds have passed, and three intervals allow for late samples.
  std::int64_t grace() const { return kRefreshSeconds + 3 * interval_; }

  void sampled(std::int64_t t, bool stamped) {
    samplerLast_ = t;
    samplerStamped_ = stamped;
  }

  void close(Node& node, std::int64_t at) {
    if (!node.open) return;
    node.open = false;
    const std::int64_t end = node.stamped ? at : std::min(at, node.seen + grace());
    if (end > node.since) node.spans.push_back({node.since, end, std::string(node.state)});
  }

  void closeAll(std::int64_t at) {
    for (auto& [name, node] : nodes_) close(node, at);
  }

  Node& nodeOf(const std::string& name) {
    auto [it, added] = nodes_.try_emplace(name);
    if (added) order_.push_back(name);
    return it->second;
  }

  void nodeLine(const std::string& name, std::string_view state, std::int64_t t, bool stamped) {
    Node& node = nodeOf(name);
    if (node.open && node.state == state && (stamped || t - node.seen <= grace())) {
      node.seen = t;
      node.stamped = stamped;
      return;
    }
    close(node, t);
    if (state == "gone") return;
    node.open = true;
    node.stamped = stamped;
    node.state = state;
    node.since = t;
    node.seen = t;
  }

  // The stretch since the node's last line, summed up by its sampler.
  void flapLine(const Flap& f, std::int64_t t) {
    Node& node = nodeOf(std::string(f.node));
    if (!node.open) return;  // its start lies before what was read
    node.open = false;
    if (t <= node.since) return;
    NodeEvents& e = ev_[std::string(f.node)];
    e.flappedAt = t;
    page::HistoryEventInfo flap = made(t, "flapping", std::string(f.node));
    flap.Seconds = t - node.since;
    flap.Changes = f.changes;
    flap.Drops = f.drops;
    flap.Longest = std::min(f.longest, t - node.since);
    e.seq = event(std::move(flap));
    e.at = t;
    page::HistorySpanInfo s{node.since, t, std::string(f.worst)};
    s.Changes = static_cast<int>(std::min<std::int64_t>(f.changes, 1 << 20));
    s.Drops = static_cast<int>(std::min<std::int64_t>(f.drops, 1 << 20));
    s.Up = std::min(f.up, t - node.since);
    s.Longest = std::min(f.longest, t - node.since);
    node.spans.push_back(std::move(s));
  }

  // Spans clipped to the window, holes filled with stopped or unknown,
  // neighbours of one state merged (a flapping summary stays apart); then
  // the figures.
  page::NodeHistoryInfo nodeInfo(const std::string& name, const std::vector<page::HistorySpanInfo>& recorded) {
    std::vector<page::HistorySpanInfo> marks = recorded;
    marks.insert(marks.end(), stops_.begin(), stops_.end());
    std::stable_sort(marks.begin(), marks.end(),
                     [](const page::HistorySpanInfo& a, const page::HistorySpanInfo& b) { return a.Start < b.Start; });
    page::NodeHistoryInfo info;
    info.Node = name;
    auto push = [&](const page::HistorySpanInfo& s) {
      if (s.End <= s.Start) return;
      if (!info.Spans.empty() && s.Changes == 0 && info.Spans.back().Changes == 0 &&
          info.Spans.back().State == s.State && info.Spans.back().End == s.Start) {
        info.Spans.back().End = s.End;
      } else {
        info.Spans.push_back(s);
      }
    };
    auto unknown = [](std::int64_t start, std::int64_t end) { return page::HistorySpanInfo{start, end, "unknown"}; };
    std::int64_t at = from_;
    for (const page::HistorySpanInfo& s : marks) {
      const std::int64_t start = std::max(s.Start, at);
      const std::int64_t end = std::min(s.End, view_.now);
      if (end <= start) continue;
      push(unknown(at, start));
      push(clipSpan(s, start, end));
      at = end;
    }
    push(unknown(at, view_.now));

    std::int64_t outage = 0;
    for (std::size_t i = 0; i < info.Spans.size(); ++i) {
      const page::HistorySpanInfo& s = info.Spans[i];
      const std::int64_t length = s.End - s.Start;
      const bool joined = i > 0 && info.Spans[i - 1].End == s.Start;
      if (isMeant(s.State)) info.MeantSeconds += length;
      if (s.Changes > 0) {
        info.UpSeconds += s.Up;
        info.Drops += s.Drops;
        if (joined && info.Spans[i - 1].State == "up" && isOutage(s.State)) ++info.Drops;
        info.LongestOutage = std::max(info.LongestOutage, s.Longest);
        outage = 0;
        continue;
      }
      if (s.State == "up") info.UpSeconds += length;
      if (isOutage(s.State)) {
        outage = joined && isOutage(info.Spans[i - 1].State) && info.Spans[i - 1].Changes == 0 ? outage + length
                                                                                               : length;
        info.LongestOutage = std::max(info.LongestOutage, outage);
        if (joined && info.Spans[i - 1].State == "up") ++info.Drops;
      }
    }
    return info;
  }

  // ---- the round trips ----

  // A node's figures come in the order they were measured, in the file and
  // then in the pending ones; one no newer than the last is a repeat (a
  // sampler killed between appending its figures and emptying its file
  // leaves them to the next one as well).
  void rttFigure(std::string_view node, std::int64_t at, std::int64_t ms) {
    auto [newest, first] = rttNewest_.try_emplace(std::string(node), at);
    if (!first && at <= newest->second) return;
    newest->second = at;
    if (at < from_ || at > view_.now) return;
    rtt_[std::string(node)].push_back(ms);
  }

  void rttLine(const Line& l, std::int64_t t) {
    const std::optional<RttLine> r = parseRtt(l.text);
    if (r) rttFigure(r->node, t - r->age, r->ms);
  }

  // The sampler's figures not yet written.
  void pendingRtt() {
    std::string_view rest = view_.pendingRtt;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // torn
      const std::optional<Line> l = parseLine(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      if (!l || l->kind != "rtt") continue;
      const std::optional<RttLine> r = parseRtt(l->text);
      if (!r) continue;
      rttFigure(r->node, place(l->at, view_) - r->age, r->ms);
    }
  }

  void rttFigures(page::NodeHistoryInfo& node) const {
    auto it = rtt_.find(node.Node);
    if (it == rtt_.end() || it->second.empty()) return;
    std::vector<std::int64_t> ms = it->second;
    std::sort(ms.begin(), ms.end());
    const std::size_t mid = ms.size() / 2;
    node.RttSamples = static_cast<std::int64_t>(ms.size());
    node.RttMedianMs = ms.size() % 2 == 1 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
    node.RttWorstMs = ms.back();
  }

  // ---- the events ----

  enum class Outcome { ok, failed, cut };

  // What the event list knows of a node: its state as last written ("" not
  // known), since when it is out after a drop (-1: no drop seen), and its
  // latest event, which a cause line of the same moment completes.
  struct NodeEvents {
    std::string_view state;
    std::int64_t outSince = -1;
    std::int64_t seq = -1;
    std::int64_t at = 0;
    std::int64_t flappedAt = -1;
  };

  // Keeps the newest kMaxHistoryEvents of the window; the sequence number
  // of the event, or -1 when it lies before the window.
  std::int64_t event(page::HistoryEventInfo e) {
    if (e.At < from_) return -1;
    events_.push_back(std::move(e));
    if (events_.size() > kMaxHistoryEvents) {
      events_.pop_front();
      ++hiddenEvents_;
    }
    return hiddenEvents_ + static_cast<std::int64_t>(events_.size()) - 1;
  }

  // "<nas-up|nas-down> <seconds>": the service's flag and the NAS disagreed
  // that long (service_view.h). False for a line of another shape.
  bool serviceViewEvent(std::string_view kind, std::string_view text, std::int64_t t) {
    const std::size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return false;
    const std::string_view side = text.substr(0, sp);
    const std::optional<std::int64_t> seconds = parseNumber(text.substr(sp + 1));
    if ((side != "nas-up" && side != "nas-down") || !seconds) return false;
    page::HistoryEventInfo e = made(t, std::string(kind), {}, {}, std::string(side));
    e.Seconds = *seconds;
    event(std::move(e));
    return true;
  }

  page::HistoryEventInfo* eventAt(std::int64_t seq) {
    if (seq < hiddenEvents_) return nullptr;
    const auto i = static_cast<std::size_t>(seq - hiddenEvents_);
    return i < events_.size() ? &events_[i] : nullptr;
  }

  // Ends the open reconnect attempt, if any.
  void resolveAttempt(Outcome outcome, const std::string& why) {
    if (!attemptOpen_) return;
    attemptOpen_ = false;
    page::HistoryEventInfo* e = eventAt(attemptSeq_);
    if (attemptSeq_ < 0) return;
    if (outcome == Outcome::cut) {
      if (e != nullptr) e->Kind = "reconnect-cut";
      return;
    }
    if (outcome == Outcome::ok) {
      ++reconnectsOk_;
    } else {
      ++reconnectsFailed_;
    }
    if (e != nullptr) {
      e->Kind = outcome == Outcome::ok ? "reconnected" : "reconnect-failed";
      e->Detail = why;
    }
  }

  void nodeEvent(const std::string& name, std::string_view state, std::int64_t t) {
    NodeEvents& e = ev_[name];
    if (state == "gone") {
      e = NodeEvents{};
      return;
    }
    const std::string_view before = e.state;
    e.state = state;
    if (e.flappedAt == t) {
      // The state a flapping summary ended in: the summary told it.
      e.outSince = isOutage(state) ? t : -1;
      return;
    }
    if (state == "up") {
      if (isOutage(before) && e.outSince >= 0) {
        page::HistoryEventInfo back = made(t, "recover", name);
        back.Seconds = t - e.outSince;
        e.seq = event(std::move(back));
        e.at = t;
      } else if (before != "up") {
        e.seq = event(made(t, "connected", name));
        e.at = t;
      }
      e.outSince = -1;
      return;
    }
    if (before == "up") {
      e.outSince = t;
      e.seq = event(made(t, "drop", name, state == "down" ? std::string("客户端未运行") : std::string()));
      e.at = t;
    }
  }

  void causeEvent(const std::string& name, Cause cause, std::int64_t t) {
    NodeEvents& e = ev_[name];
    if (!isOutage(e.state)) return;
    const std::string reason = causeReason(cause);
    if (page::HistoryEventInfo* last = e.at == t ? eventAt(e.seq) : nullptr;
        last != nullptr && (last->Kind == "drop" || last->Kind == "flapping")) {
      last->Reason = reason;
      return;
    }
    e.seq = event(made(t, "reason", name, reason));
    e.at = t;
  }

  HistoryView view_;
  std::int64_t from_;
  std::int64_t last_ = 0;
  std::map<std::string, NodeEvents> ev_;
  std::deque<page::HistoryEventInfo> events_;
  std::int64_t hiddenEvents_ = 0;
  bool attemptOpen_ = false;
  std::int64_t attemptSeq_ = -1;
  std::int64_t reconnectsOk_ = 0;
  std::int64_t reconnectsFailed_ = 0;
  std::int64_t interval_ = kSampleSeconds;
  // Read from the middle of a file, the lines before were a sampler's too.
  bool samplerAlive_ = true;
  std::int64_t samplerLast_ = 0;
  bool samplerStamped_ = false;
  std::string session_;
  bool stopped_ = false;
  std::int64_t stoppedSince_ = 0;
  std::vector<page::HistorySpanInfo> stops_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::int64_t>> rtt_;
  std::map<std::string, std::int64_t> rttNewest_;
  std::int64_t reconnects_ = 0;
  std::int64_t lastReconnect_ = 0;
};

// The lines of text that the window needs, placed, in file order. Walking
// back from the end, each line is placed no later than the one after it;
// past the window's start the walk goes on only until every node of
// interest (the current ones and those of the window) has its last line,
// and the owner's stop is settled, or a session boundary settles them.
// The first line is skipped when the text may start inside one.
std::vector<Placed> placedTail(std::string_view text, bool fromFileStart, const HistoryView& view,
                               const std::vector<std::string>& currentNodes, bool* settled) {
  const std::int64_t from = view.now - view.span;
  std::vector<Placed> out;
  std::set<std::string_view> wanted(currentNodes.begin(), currentNodes.end());
  std::set<std::string_view> found;
  bool nodesSettled = false;
  bool stopSettled = false;
  std::int64_t next = view.now;
  std::size_t end = text.size();
  // A last piece without its newline is a line its writer never finished.
  if (const std::size_t nl = text.rfind('\n'); nl == std::string_view::npos) {
    end = 0;
  } else {
    end = nl;
  }
  *settled = false;
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    const bool first = start == std::string_view::npos;
    start = first ? 0 : start + 1;
    if (first && !fromFileStart) break;  // may be the cut-off end of a line
    std::optional<Line> l = parseLine(text.substr(start, end - start));
    end = first ? 0 : start - 1;
    if (!l) {
      if (first) break;
      continue;
    }
    const std::int64_t at = std::min(place(l->at, view), next);
    next = at;
    out.push_back({*l, at});
    const std::string_view node = lineNode(*l);
    if (at >= from) {
      if (!node.empty()) wanted.insert(node);
    } else {
      if (l->kind == "sampling") nodesSettled = stopSettled = true;
      if (l->kind == "sampling-end" || l->kind == "gap") nodesSettled = true;
      if (l->kind == "stop" || l->kind == "start") stopSettled = true;
      if (!node.empty()) found.insert(node);
      const bool allFound = std::all_of(wanted.begin(), wanted.end(), [&](std::string_view n) { return found.contains(n); });
      if (stopSettled && (nodesSettled || allFound)) {
        *settled = true;
        break;
      }
    }
    if (first) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

page::LinkHistoryInfo summarize(std::string_view text, bool fromFileStart, const HistoryView& view,
                                const std::vector<std::string>& currentNodes) {
  bool settled = false;
  const std::vector<Placed> lines = placedTail(text, fromFileStart, view, currentNodes, &settled);
  Summary summary(view);
  for (const Placed& p : lines) summary.line(p.line, p.at);
  const std::int64_t from = view.now - view.span;
  return summary.finish(lines.empty() ? from : std::max(lines.front().at, from), currentNodes);
}

// ---- stamps and the heartbeat -----------------------------------------------

std::string readBootTag() {
  const char* file = std::getenv("QUORVELAN_BOOT_ID_FILE");
  base::Result<std::string> id =
      base::readFileLimited(file != nullptr && *file != '\0' ? file : "/proc/sys/kernel/random/boot_id", 128);
  if (!id) return {};
  std::string tag;
  for (char c : *id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tag.size() == 8) return tag;
  }
  return {};
}

const std::string& bootTag() {
  static const std::string tag = readBootTag();
  return tag;
}

std::int64_t bootSeconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1;
  return ts.tv_sec;
}

std::string runDir() {
  const char* dir = std::getenv("QUORVELAN_RUN_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/run/quorvelan");
}

struct Beat {
  std::string session;
  Stamp at;
};

std::optional<Beat> readHeartbeat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  char buf[kHeartbeatSize];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text = base::trimAscii(std::string_view(buf, static_cast<std::size_t>(n)));
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::optional<ParsedStamp> at = parseStamp(base::trimAscii(text.substr(tab + 1)));
  if (!at || at->boot.empty()) return std::nullopt;
  return Beat{std::string(text.substr(0, tab)), Stamp(at->wall, std::string(at->boot), at->mono)};
}

// A file of the run directory that only our own user may have made, never
// through a link and never waiting on a fifo; -1 otherwise.
int openRunFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// kRttPendingMax lines of long node addresses; what lies beyond is not read.
constexpr std::size_t kPendingRttBytes = kRttPendingMax * 400;

std::string readPendingRtt(const std::string& path) {
  if (path.empty()) return {};
  const int fd = openRunFile(path, O_RDONLY);
  if (fd < 0) return {};
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    text.assign(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kPendingRttBytes), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return text;
}

bool sameBoot(const Stamp& a, const Stamp& b) { return !a.boot.empty() && a.boot == b.boot && a.mono >= 0 && b.mono >= 0; }

// Seconds from a to b: by the boot clock within one boot, else by the wall.
std::int64_t elapsed(const Stamp& a, const Stamp& b) { return sameBoot(a, b) ? b.mono - a.mono : b.wall - a.wall; }

std::string lineText(const Stamp& t, std::string_view kind, std::string_view text) {
  std::string line = stampText(t);
  line += '\t';
  line += kind;
  if (!text.empty()) {
    line += '\t';
    line += cleanText(text);
  }
  line += '\n';
  return line;
}

// Whole lines at the end, in one write, or nothing: a write the volume cuts
// short is truncated away, and an earlier writer's torn line is ended first,
// with a tab that marks it torn, so that it can neither swallow these nor
// pass for a line.
void appendLines(const std::string& path, std::string lines) {
  if (lines.empty()) return;
  const runtime::FileLock lock = historyLock(path, runtime::LockMode::exclusive);
  // Read and write: the last byte tells whether the file ends a line.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const off_t size = st.st_size;
  char lastByte = '\n';
  if (size > 0 && ::pread(fd, &lastByte, 1, size - 1) == 1 && lastByte != '\n') lines.insert(0, "\t\n");
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != lines.size() && done > 0) (void)::ftruncate(fd, size);
  ::close(fd);
}

// ---- compaction ---------------------------------------------------------------

struct FileLine {
  std::size_t offset = 0;
  std::size_t length = 0;  // with its newline
  std::optional<Line> parsed;
};

std::vector<FileLine> splitLines(std::string_view text) {
  std::vector<FileLine> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;  // torn: dropped with the rest
    out.push_back({at, nl + 1 - at, parseLine(text.substr(at, nl - at))});
    at = nl + 1;
  }
  return out;
}

// What still decides a state at the cut: the running session's sampling
// line, each open node's last line, a stop that lasts.
std::vector<std::size_t> decidingLines(const std::vector<FileLine>& lines, std::size_t cut) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t session = kNone;
  std::size_t stop = kNone;
  std::map<std::string_view, std::size_t> open;
  for (std::size_t i = 0; i < cut; ++i) {
    if (!lines[i].parsed) continue;
    const Line& l = *lines[i].parsed;
    if (l.kind == "sampling") {
      session = i;
      open.clear();
    } else if (l.kind == "sampling-end") {
      session = kNone;
      open.clear();
    } else if (l.kind == "gap") {
      open.clear();
    } else if (l.kind == "stop") {
      if (stop == kNone) stop = i;
    } else if (l.kind == "start") {
      stop = kNone;
    } else if (std::optional<std::string_view> state = nodeState(l.kind); state && !l.text.empty()) {
      if (*state == "gone") {
        open.erase(l.text);
      } else {
        open[l.text] = i;
      }
    }
  }
  std::vector<std::size_t> keep;
  if (session != kNone) keep.push_back(session);
  if (stop != kNone) keep.push_back(stop);
  for (const auto& [node, i] : open) keep.push_back(i);
  std::sort(keep.begin(), keep.end());
  return keep;
}

// Drops the lines before the cut that the rules allow: older than
// kKeepSeconds by the boot clocks (across a boot or between the old and the
// new stamps nothing counts: that span is unknown), and, with a limit, the
// oldest until at most half of it is left. Keeps what still decides a
// state. Writes only when a line goes.
base::Status rewriteHistory(const std::string& path, std::size_t limit) {
  const runtime::FileLock lock = historyLock(path, runtime::LockMode::exclusive);
  base::Result<std::string> read = base::readFile(path, base::Links::refuse);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;
  const std::vector<FileLine> lines = splitLines(text);
  if (lines.empty()) return {};

  // Age, walking back from the newest line.
  std::size_t cut = lines.size();
  std::int64_t age = 0;
  const FileLine* later = nullptr;
  for (std::size_t i = lines.size(); i-- > 0;) {
    const FileLine& l = lines[i];
    if (!l.parsed) {
      if (age <= kKeepSeconds) cut = i;
      continue;
    }
    if (later != nullptr) {
      const ParsedStamp& a = l.parsed->at;
      const ParsedStamp& b = later->parsed->at;
      std::int64_t step = 0;
      if (!a.boot.empty() && a.boot == b.boot) {
        step = b.mono - a.mono;
      } else if (a.boot.empty() && b.boot.empty()) {
        step = b.wall - a.wall;
      }
      age += std::max<std::int64_t>(0, step);
    }
    later = &l;
    if (age <= kKeepSeconds) cut = i;
  }
  std::size_t kept = text.size() - (cut < lines.size() ? lines[cut].offset : text.size());
  std::vector<std::size_t> keep = decidingLines(lines, cut);
  if (limit > 0) {
    // Half of the limit, what still decides a state included: a rewrite
    // then writes no more than it removes.
    for (;;) {
      std::size_t deciding = 0;
      for (std::size_t i : keep) deciding += lines[i].length;
      if (cut >= lines.size() || kept + deciding <= limit / 2) break;
      while (cut < lines.size() && kept + deciding > limit / 2) {
        kept -= lines[cut].length;
        ++cut;
      }
      keep = decidingLines(lines, cut);
    }
  }
  // Nothing to remove when every line before the cut still decides a state.
  if (keep.size() == cut) return {};

  std::string out;
  for (std::size_t i : keep) out.append(text, lines[i].offset, lines[i].length);
  if (cut < lines.size()) out.append(text, lines[cut].offset, std::string::npos);

  const std::string temp = path + ".tmp";
  (void)::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return base::fail("cannot create " + temp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == out.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(temp.c_str());
    return base::fail("cannot rewrite " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

Stamp stampNow() { return Stamp(base::nowUnix(), bootTag(), bootTag().empty() ? -1 : bootSeconds()); }

std::string stampText(const Stamp& s) {
  std::string out = std::to_string(s.wall);
  if (s.boot.size() == 8 && s.mono >= 0) out += "+" + s.boot + ":" + std::to_string(s.mono);
  return out;
}

std::string historyPath() { return base::joinPath({runtime::paths().varDir, "link_history"}); }
std::string heartbeatPath() { return base::joinPath({runDir(), "link_sampler.alive"}); }
std::string pendingRttPath(const std::string& heartbeat) {
  if (heartbeat.empty()) return {};
  return heartbeat.substr(0, heartbeat.rfind('/') + 1) + "link_rtt.pending";
}

void appendHistoryAt(const std::string& path, const Stamp& t, std::string_view kind, std::string_view text) {
  appendLines(path, lineText(t, kind, text));
}

void recordHistory(std::string_view kind, std::string_view text) {
  if (runtime::paths().varDir.empty()) return;
  if (!base::makeDirs(runtime::paths().varDir, 0750)) return;
  appendHistoryAt(historyPath(), stampNow(), kind, text);
}

base::Status clearHistory(const std::string& path) {
  const runtime::FileLock lock = historyLock(path, runtime::LockMode::exclusive);
  base::Status first = base::removeFile(path);
  if (base::Status st = base::removeFile(path + ".tmp"); !st && first) first = st;
  return first;
}

base::Status forgetPendingRtt(const std::string& heartbeat) {
  const std::string path = pendingRttPath(heartbeat);
  return path.empty() ? base::Status{} : base::removeFile(path);
}

base::Status compactHistory(const std::string& path, std::int64_t, std::size_t limit) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) <= limit) {
    return {};
  }
  return rewriteHistory(path, std::max<std::size_t>(limit, 2));
}

base::Status purgeHistory(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return rewriteHistory(path, 0);
}

HistoryView viewNow(const std::string& heartbeat) {
  HistoryView view;
  view.now = base::nowUnix();
  view.boot = bootTag();
  view.nowMono = view.boot.empty() ? -1 : bootSeconds();
  // Lines of this boot are placed at now - (nowMono - mono): two clocks each
  // cut to whole seconds would move them by a second from one view to the
  // next, and the page would swap in new bars for nothing. The offset
  // between the clocks, taken at one instant, keeps them where they are.
  timespec wall{};
  timespec boot{};
  if (view.nowMono >= 0 && ::clock_gettime(CLOCK_REALTIME, &wall) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    const std::int64_t ns = (static_cast<std::int64_t>(wall.tv_sec) - boot.tv_sec) * 1'000'000'000 +
                            (static_cast<std::int64_t>(wall.tv_nsec) - boot.tv_nsec);
    const std::int64_t offset = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
    view.nowMono = boot.tv_sec;
    view.now = view.nowMono + offset;
  }
  if (std::optional<Beat> beat = readHeartbeat(heartbeat)) {
    view.aliveSession = beat->session;
    view.lastAlive = beat->at;
  }
  view.pendingRtt = readPendingRtt(pendingRttPath(heartbeat));
  return view;
}

HistoryView endAtMinute(HistoryView view) {
  const std::int64_t ahead = ((60 - view.now % 60) % 60 + 60) % 60;
  view.now += ahead;
  // Lines of this boot are placed at now - (nowMono - mono): both move.
  if (view.nowMono >= 0) view.nowMono += ahead;
  return view;
}

page::LinkHistoryInfo summarizeHistory(std::string_view text, const HistoryView& view,
                                       const std::vector<std::string>& currentNodes) {
  return summarize(text, true, view, currentNodes);
}

page::LinkHistoryInfo readLinkHistory(const std::string& path, const HistoryView& view,
                                      const std::vector<std::string>& currentNodes) {
  // A fifo or a device planted there must not hold the view up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  std::string tail;
  bool fromStart = true;
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Most views need the last few kilobytes; more is read only when the
    // window and what decides its start lie further back, kReadBytes at most.
    const off_t size = st.st_size;
    for (std::size_t want = 64 * 1024;; want *= 4) {
      want = std::min(want, kReadBytes);
      const off_t start = size > static_cast<off_t>(want) ? size - static_cast<off_t>(want) : 0;
      tail.assign(static_cast<std::size_t>(size - start), '\0');
      const ssize_t n = ::pread(fd, tail.data(), tail.size(), start);
      if (n < 0) {
        tail.clear();
        break;
      }
      tail.resize(static_cast<std::size_t>(n));
      fromStart = start == 0;
      if (fromStart || want == kReadBytes) break;
      bool settled = false;
      (void)placedTail(tail, false, view, currentNodes, &settled);
      if (settled) break;
    }
  }
  if (fd >= 0) ::close(fd);
  return summarize(tail, fromStart, view, currentNodes);
}

// ---- the sampler ---------------------------------------------------------------

LinkSampler::LinkSampler(std::string path, std::int64_t intervalSeconds, Observe observe, std::string heartbeat,
                         Log log)
    : path_(std::move(path)),
      interval_(std::max<std::int64_t>(1, intervalSeconds)),
      observe_(std::move(observe)),
      heartbeat_(std::move(heartbeat)),
      log_(log ? std::move(log) : Log([](std::string_view line) { runtime::writeLog(line); })),
      rttPath_(pendingRttPath(heartbeat_)) {}

LinkSampler::~LinkSampler() {
  if (heartbeatFd_ >= 0) ::close(heartbeatFd_);
  if (rttFd_ >= 0) ::close(rttFd_);
}

void LinkSampler::write(const std::string& lines) {
  if (lines.empty()) return;
  appendLines(path_, lines);
  // The disk is awake for the line anyway: the time to bound the file.
  const Stamp now = stampNow();
  if (!compacted_ || elapsed(lastCompaction_, now) >= 3600 || elapsed(lastCompaction_, now) < 0) {
    compacted_ = true;
    lastCompaction_ = now;
    (void)compactHistory(path_, now.wall);
  }
  if (!purged_ || elapsed(lastPurge_, now) >= 86400 || elapsed(lastPurge_, now) < 0) {
    purged_ = true;
    lastPurge_ = now;
    (void)purgeHistory(path_);
  }
}

void LinkSampler::beat(const Stamp& now) {
  if (heartbeat_.empty()) return;
  if (heartbeatFd_ < 0) {
    // The directory is the application start's to make, on a memory file
    // system; none is made here, on whatever lies beneath.
    heartbeatFd_ = ::open(heartbeat_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    struct stat st{};
    if (heartbeatFd_ >= 0 && (::fstat(heartbeatFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
      ::close(heartbeatFd_);
      heartbeatFd_ = -1;
    }
    if (heartbeatFd_ < 0) {
      heartbeat_.clear();  // no memory file system to be had: no heartbeat
      return;
    }
  }
  std::string record = session_ + "\t" + stampText(now);
  record.resize(kHeartbeatSize - 1, ' ');
  record += '\n';
  (void)::pwrite(heartbeatFd_, record.data(), record.size(), 0);
}

// ---- the round trips ----------------------------------------------------------

void LinkSampler::takeRtt(const std::vector<NodeLink>& links, const Stamp& now) {
  bool added = false;
  for (auto it = rttPeriods_.begin(); it != rttPeriods_.end();) {
    RttPeriod& p = it->second;
    const std::int64_t age = elapsed(p.start, now);
    if (!p.us.empty() && (age >= kRttSeconds || age < 0)) {
      // The median: one slow moment of five minutes is no slow session.
      std::vector<std::int64_t> us = std::move(p.us);
      std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
      rttPending_.push_back({p.start, rttMillis(us[us.size() / 2]), it->first});
      added = true;
      p.us.clear();
    }
    it = p.us.empty() ? rttPeriods_.erase(it) : std::next(it);
  }
  for (const NodeLink& link : links) {
    if (link.state != LinkState::up || link.rttUs < 0) continue;
    RttPeriod& p = rttPeriods_[link.node];
    if (p.us.empty()) p.start = now;
    p.us.push_back(link.rttUs);
  }
  if (added) storePendingRtt();
}

std::string LinkSampler::rttLines(const Stamp& now, bool writing) const {
  if (rttPending_.empty()) return {};
  const std::int64_t waited = elapsed(rttPending_.front().at, now);
  if (!writing && waited < kRttHoldSeconds && waited >= 0 && rttPending_.size() < kRttPendingMax) return {};
  std::string lines;
  for (const RttFigure& f : rttPending_) {
    const std::int64_t age = std::max<std::int64_t>(0, elapsed(f.at, now));
    lines += lineText(now, "rtt", std::to_string(f.ms) + " " + std::to_string(age) + " " + f.node);
  }
  return lines;
}

void LinkSampler::rttWritten() {
  if (rttPending_.empty()) return;
  rttPending_.clear();
  storePendingRtt();
}

void LinkSampler::adoptPendingRtt() {
  const std::string text = readPendingRtt(rttPath_);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    const std::optional<Line> l = parseLine(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (!l || l->kind != "rtt" || rttPending_.size() >= kRttPendingMax) continue;
    const std::optional<RttLine> r = parseRtt(l->text);
    if (!r || r->age != 0) continue;
    rttPending_.push_back({Stamp(l->at.wall, std::string(l->at.boot), l->at.mono), r->ms, std::string(r->node)});
  }
}

// The whole list each time, on a memory file system: a reader sees the old
// list or a longer one, and an emptied file once they are written.
void LinkSampler::storePendingRtt() {
  if (rttPath_.empty()) return;
  if (rttFd_ < 0) {
    rttFd_ = openRunFile(rttPath_, O_RDWR | O_CREAT);
    if (rttFd_ < 0) {
      rttPath_.clear();  // no run directory to be had: the figures wait in memory only
      return;
    }
  }
  std::string text;
  for (const RttFigure& f : rttPending_) text += lineText(f.at, "rtt", std::to_string(f.ms) + " 0 " + f.node);
  if (text.empty()) {
    (void)::ftruncate(rttFd_, 0);
    return;
  }
  (void)::pwrite(rttFd_, text.data(), text.size(), 0);
}

void LinkSampler::begin(const Stamp& now) {
  std::string lines;
  adoptPendingRtt();
  // A sampler before this one died (its heartbeat stayed): up to its last
  // beat it saw what it wrote. After a power loss there is none.
  if (std::optional<Beat> beat = readHeartbeat(heartbeat_); beat && sameBoot(beat->at, now)) {
    lines += lineText(now, "gap", stampText(beat->at));
  }
  lines += lineText(now, "sampling", std::to_string(interval_));
  session_ = stampText(now);
  known_.clear();
  told_.clear();
  sampled_ = false;
  write(rttLines(now, true) + lines);
  rttWritten();
  beat(now);
}

void LinkSampler::Tally::add(std::int64_t seconds, LinkState now) {
  seconds = std::max<std::int64_t>(0, seconds);
  if (seen == LinkState::up) {
    up += seconds;
  } else {
    outage += seconds;
    longest = std::max(longest, outage);
  }
  if (now != seen) {
    ++changes;
    if (seen == LinkState::up) ++drops;
    if (now == LinkState::up) outage = 0;
  }
  auto worseness = [](LinkState s) { return s == LinkState::down ? 2 : s == LinkState::connecting ? 1 : 0; };
  if (worseness(now) > worseness(worst)) worst = now;
  seen = now;
}

std::string LinkSampler::stateLines(const std::string& node, LinkState state, Cause cause, const Stamp& now) {
  std::string lines = lineText(now, linkStateName(state), node);
  if (state != LinkState::up && cause != Cause::none) {
    lines += lineText(now, "cause", std::string(causeToken(cause)) + " " + node);
  }
  auto it = told_.find(node);
  const bool before = it != told_.end();
  Told& t = told_[node];
  if (before && t.state == LinkState::up && state != LinkState::up) {
    log_("节点 " + node + " 断线：" + outageReason(state, cause));
    t.out = true;
    t.outSince = now;
  } else if (before && t.out && state == LinkState::up) {
    log_("节点 " + node + " 恢复在线（中断 " + base::durationText(elapsed(t.outSince, now)) + "）");
  }
  if (!before || state == LinkState::up) t.out = false;
  t.state = state;
  return lines;
}

std::string LinkSampler::flush(const std::string& node, Known& k, const Stamp& to, const Stamp& now) {
  if (!k.holding) return {};
  Tally& t = k.held;
  t.add(elapsed(t.seenAt, to), t.seen);
  std::string lines = lineText(now, "flapping",
                               std::to_string(t.changes) + " " + std::to_string(t.drops) + " " + std::to_string(t.up) +
                                   " " + std::to_string(t.longest) + " " + std::string(linkStateName(t.worst)) + " " +
                                   node);
  // One activity-log line for the whole stretch, not one per change.
  log_("节点 " + node + " 频繁断线：" + base::durationText(elapsed(t.from, to)) + "内状态变化 " + std::to_string(t.changes) +
       " 次，断线 " + std::to_string(t.drops) + " 次，最长中断 " + base::durationText(t.longest) + "，现" +
       std::string(t.seen == LinkState::up ? "在线" : "未连上"));
  lines += lineText(now, linkStateName(t.seen), node);
  if (t.seen != LinkState::up && t.cause != Cause::none) {
    lines += lineText(now, "cause", std::string(causeToken(t.cause)) + " " + node);
  }
  Told& told = told_[node];
  if (t.seen == LinkState::up) {
    told.out = false;
  } else if (t.dropped) {
    told.out = true;
    told.outSince = t.lastDrop;
  }
  told.state = t.seen;
  k.state = t.seen;
  k.cause = t.seen == LinkState::up ? Cause::none : t.cause;
  k.writtenAt = now;
  k.holding = false;
  return lines;
}

void LinkSampler::sample(const Stamp& now) {
  std::string lines;
  if (sampled_ && elapsed(lastSample_, now) > 3 * interval_) {
    for (auto& [node, k] : known_) lines += flush(node, k, lastSample_, now);
    lines += lineText(now, "gap", stampText(lastSample_));
    known_.clear();
  }
  sampled_ = true;
  const Stamp last = lastSample_;
  lastSample_ = now;
  const std::int64_t bucket = now.wall / kFlapBucketSeconds;
  std::map<std::string, Known> seen;
  const std::vector<NodeLink> links = observe_();
  for (const NodeLink& link : links) {
    auto it = known_.find(link.node);
    if (it == known_.end()) {
      lines += stateLines(link.node, link.state, link.cause, now);
      Known k;
      k.state = link.state;
      k.cause = link.state == LinkState::up ? Cause::none : link.cause;
      k.writtenAt = now;
      k.bucket = bucket;
      k.lines = 1;
      seen[link.node] = k;
      continue;
    }
    Known k = it->second;
    if (k.bucket != bucket) {
      // What the last bucket held back ends with it, at its last sample.
      const bool held = k.holding;
      lines += flush(link.node, k, last, now);
      k.bucket = bucket;
      k.lines = held ? 1 : 0;
    }
    if (k.holding) {
      if (k.held.seen == LinkState::up && link.state != LinkState::up) {
        k.held.dropped = true;
        k.held.lastDrop = now;
      }
      k.held.add(elapsed(k.held.seenAt, now), link.state);
      k.held.seenAt = now;
      k.held.cause = link.cause;
    } else if (link.state != k.state) {
      if (k.lines < kBucketLines) {
        lines += stateLines(link.node, link.state, link.cause, now);
        k.state = link.state;
        k.cause = link.state == LinkState::up ? Cause::none : link.cause;
        k.writtenAt = now;
        ++k.lines;
      } else {
        // The bucket is full: from the node's last line on, it is summed up.
        k.holding = true;
        k.held = Tally{};
        k.held.seen = k.held.worst = k.state;
        k.held.from = k.writtenAt;
        if (k.state == LinkState::up && link.state != LinkState::up) {
          k.held.dropped = true;
          k.held.lastDrop = now;
        }
        k.held.add(elapsed(k.writtenAt, now), link.state);
        k.held.seenAt = now;
        k.held.cause = link.cause;
      }
    } else if (link.state != LinkState::up && link.cause != Cause::none && link.cause != k.cause &&
               k.lines < kBucketLines) {
      // Still out, and the client now says why (or says something else).
      lines += lineText(now, "cause", std::string(causeToken(link.cause)) + " " + link.node);
      k.cause = link.cause;
      ++k.lines;
    }
    seen[link.node] = k;
  }
  for (auto& [node, k] : known_) {
    if (seen.contains(node)) continue;
    lines += flush(node, k, now, now);
    lines += lineText(now, "gone", node);
    told_.erase(node);
  }
  known_ = std::move(seen);
  takeRtt(links, now);
  const std::string rtt = rttLines(now, !lines.empty());
  write(rtt + lines);
  if (!rtt.empty()) rttWritten();
  beat(now);
}

void LinkSampler::end(const Stamp& now) {
  std::string lines;
  for (auto& [node, k] : known_) lines += flush(node, k, now, now);
  lines += lineText(now, "sampling-end", {});
  // A period cut short is dropped: a figure stands for five minutes.
  rttPeriods_.clear();
  write(rttLines(now, true) + lines);
  rttWritten();
  if (!rttPath_.empty()) (void)::unlink(rttPath_.c_str());
  if (rttFd_ >= 0) ::close(rttFd_);
  rttFd_ = -1;
  if (!heartbeat_.empty()) (void)::unlink(heartbeat_.c_str());
  if (heartbeatFd_ >= 0) ::close(heartbeatFd_);
  heartbeatFd_ = -1;
}

}  // namespace tunnel
