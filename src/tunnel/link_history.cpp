#include "tunnel/link_history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "runtime/paths.h"

namespace tunnel {
namespace {

// A node address is the only outside text in a line; the service's answers
// bound it far below this.
constexpr std::size_t kMaxText = 300;
constexpr std::size_t kTailChunk = 16 * 1024;

std::string lockPath(const std::string& path) { return path + ".lock"; }

// Shared for appends, exclusive for the rewrite; released with the object.
class HistoryLock {
 public:
  HistoryLock(const std::string& path, int operation) {
    fd_ = ::open(lockPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd_ < 0) return;
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
  ~HistoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

 private:
  int fd_ = -1;
};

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

std::optional<std::int64_t> parseTime(std::string_view digits) {
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::int64_t t = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return t;
}

struct Line {
  std::int64_t t = 0;
  std::string_view kind;
  std::string_view text;
};

// A whole line (without its newline) split into its three fields.
std::optional<Line> parseLine(std::string_view line) {
  const std::size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> t = parseTime(line.substr(0, tab1));
  if (!t) return std::nullopt;
  std::string_view rest = line.substr(tab1 + 1);
  const std::size_t tab2 = rest.find('\t');
  if (tab2 == std::string_view::npos) return Line{*t, rest, {}};
  return Line{*t, rest.substr(0, tab2), rest.substr(tab2 + 1)};
}

std::optional<std::string_view> nodeState(std::string_view kind) {
  for (std::string_view s : {"up", "connecting", "down", "gone"}) {
    if (kind == s) return s;
  }
  return std::nullopt;
}

bool isOutage(std::string_view state) { return state == "connecting" || state == "down"; }
bool isMeant(std::string_view state) { return state == "up" || isOutage(state); }

// The state machine over the lines, in file order.
class Summary {
 public:
  Summary(const HistoryView& view) : view_(view), from_(view.now - view.span) {}

  void line(const Line& l) {
    if (l.t > view_.now) return;
    if (l.t < last_) return;  // out of order: a clock stepped back
    if (std::optional<std::string_view> state = nodeState(l.kind)) {
      if (l.text.empty()) return;
      last_ = l.t;
      samplerLast_ = l.t;
      if (stopped_) return;  // the owner's stop decides until the next start
      nodeLine(std::string(l.text), *state, l.t);
      return;
    }
    const std::string_view k = l.kind;
    if (k == "sampling") {
      // A sampler that left no end line died; what it showed lasts only as
      // long as it would have noticed a change.
      closeAll(samplerAlive_ ? std::min(l.t, samplerLast_ + 3 * interval_) : l.t);
      if (std::optional<std::int64_t> s = parseTime(l.text); s && *s > 0 && *s <= 3600) interval_ = *s;
      samplerAlive_ = true;
      samplerLast_ = l.t;
    } else if (k == "sampling-end") {
      closeAll(l.t);
      samplerAlive_ = false;
    } else if (k == "gap") {
      std::optional<std::int64_t> since = parseTime(l.text);
      if (!since || *since > l.t) return;
      closeAll(*since);
      samplerLast_ = l.t;
    } else if (k == "stop") {
      closeAll(l.t);
      if (!stopped_) stoppedSince_ = l.t;
      stopped_ = true;
    } else if (k == "start") {
      if (stopped_) stops_.push_back({stoppedSince_, l.t, "stopped"});
      stopped_ = false;
    } else if (k == "reconnect") {
      samplerLast_ = l.t;
      if (l.t >= from_) {
        ++reconnects_;
        lastReconnect_ = l.t;
      }
    } else if (k == "reconnect-failed" || k == "login-refused") {
      samplerLast_ = l.t;
    } else {
      return;  // not a line of ours
    }
    last_ = l.t;
  }

  frame::LinkHistoryInfo finish(std::int64_t earliestRead, const std::vector<std::string>& currentNodes) {
    const std::int64_t now = view_.now;
    for (auto& [name, node] : nodes_) {
      if (!node.open) continue;
      std::int64_t end = now;
      if (!view_.samplerRunning) end = std::min(end, samplerLast_ + 3 * interval_);
      close(node, end);
    }
    if (!stopped_ && view_.stoppedNow) {
      // The stop line lies before what was read.
      stopped_ = true;
      stoppedSince_ = earliestRead;
    }
    if (stopped_) stops_.push_back({stoppedSince_, now, "stopped"});

    frame::LinkHistoryInfo out;
    out.Shown = true;
    out.From = from_;
    out.To = now;
    out.Reconnects = reconnects_;
    out.LastReconnect = lastReconnect_;
    std::vector<std::string> names;
    for (const std::string& n : currentNodes) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    for (const std::string& n : order_) {
      if (std::find(names.begin(), names.end(), n) != names.end()) continue;
      const Node& node = nodes_.at(n);
      bool inWindow = std::any_of(node.spans.begin(), node.spans.end(),
                                  [&](const frame::HistorySpanInfo& s) { return s.End > from_; });
      if (inWindow) names.push_back(n);
    }
    for (const std::string& n : names) {
      auto it = nodes_.find(n);
      out.Nodes.push_back(nodeInfo(n, it == nodes_.end() ? std::vector<frame::HistorySpanInfo>{} : it->second.spans));
    }
    return out;
  }

 private:
  struct Node {
    bool open = false;
    std::string_view state;
    std::int64_t since = 0;
    std::int64_t seen = 0;
    std::vector<frame::HistorySpanInfo> spans;
  };

  std::int64_t grace() const { return kRefreshSeconds + 3 * interval_; }

  void close(Node& node, std::int64_t at) {
    if (!node.open) return;
    node.open = false;
    const std::int64_t end = std::min(at, node.seen + grace());
    if (end > node.since) node.spans.push_back({node.since, end, std::string(node.state)});
  }

  void closeAll(std::int64_t at) {
    for (auto& [name, node] : nodes_) close(node, at);
  }

  void nodeLine(const std::string& name, std::string_view state, std::int64_t t) {
    auto [it, added] = nodes_.try_emplace(name);
    if (added) order_.push_back(name);
    Node& node = it->second;
    if (node.open && node.state == state && t - node.seen <= grace()) {
      node.seen = t;
      return;
    }
    close(node, t);
    if (state == "gone") return;
    node.open = true;
    node.state = state;
    node.since = t;
    node.seen = t;
  }

  // Spans clipped to the window, holes filled with stopped or unknown,
  // neighbours of one state merged; then the figures.
  frame::NodeHistoryInfo nodeInfo(const std::string& name, const std::vector<frame::HistorySpanInfo>& recorded) {
    std::vector<frame::HistorySpanInfo> marks = recorded;
    marks.insert(marks.end(), stops_.begin(), stops_.end());
    std::stable_sort(marks.begin(), marks.end(),
                     [](const frame::HistorySpanInfo& a, const frame::HistorySpanInfo& b) { return a.Start < b.Start; });
    frame::NodeHistoryInfo info;
    info.Node = name;
    auto push = [&](std::int64_t start, std::int64_t end, std::string_view state) {
      if (end <= start) return;
      if (!info.Spans.empty() && info.Spans.back().State == state && info.Spans.back().End == start) {
        info.Spans.back().End = end;
      } else {
        info.Spans.push_back({start, end, std::string(state)});
      }
    };
    std::int64_t at = from_;
    for (const frame::HistorySpanInfo& s : marks) {
      const std::int64_t start = std::max(s.Start, at);
      const std::int64_t end = std::min(s.End, view_.now);
      if (end <= start) continue;
      push(at, start, "unknown");
      push(start, end, s.State);
      at = end;
    }
    push(at, view_.now, "unknown");

    std::int64_t outage = 0;
    for (std::size_t i = 0; i < info.Spans.size(); ++i) {
      const frame::HistorySpanInfo& s = info.Spans[i];
      const std::int64_t length = s.End - s.Start;
      if (isMeant(s.State)) info.MeantSeconds += length;
      if (s.State == "up") info.UpSeconds += length;
      const bool joined = i > 0 && info.Spans[i - 1].End == s.Start;
      if (isOutage(s.State)) {
        outage = joined && isOutage(info.Spans[i - 1].State) ? outage + length : length;
        info.LongestOutage = std::max(info.LongestOutage, outage);
        if (joined && info.Spans[i - 1].State == "up") ++info.Drops;
      }
    }
    return info;
  }

  HistoryView view_;
  std::int64_t from_;
  std::int64_t last_ = 0;
  std::int64_t interval_ = kSampleSeconds;
  bool samplerAlive_ = false;
  std::int64_t samplerLast_ = 0;
  bool stopped_ = false;
  std::int64_t stoppedSince_ = 0;
  std::vector<frame::HistorySpanInfo> stops_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;
  std::int64_t reconnects_ = 0;
  std::int64_t lastReconnect_ = 0;
};

// Feeds the whole lines of text; the first is skipped when it may be the
// cut-off end of a line before it. Answers the time of the first line fed.
std::int64_t feed(Summary& summary, std::string_view text, bool fromFileStart) {
  std::int64_t earliest = -1;
  if (!fromFileStart) {
    const std::size_t nl = text.find('\n');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // torn: its writer was cut off
    std::optional<Line> l = parseLine(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    if (!l) continue;
    if (earliest < 0) earliest = l->t;
    summary.line(*l);
  }
  return earliest;
}

}  // namespace

std::string historyPath() { return base::joinPath({runtime::paths().varDir, "link_history"}); }

void appendHistoryAt(const std::string& path, std::int64_t t, std::string_view kind, std::string_view text) {
  std::string line = std::to_string(t);
  line += '\t';
  line += kind;
  if (!text.empty()) {
    line += '\t';
    line += cleanText(text);
  }
  line += '\n';
  HistoryLock lock(path, LOCK_SH);
  const int fd = base::openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd < 0) return;
  // One write: with O_APPEND the kernel places it whole at the end, so
  // another writer's line never lands inside this one.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void recordHistory(std::string_view kind, std::string_view text) {
  if (runtime::paths().varDir.empty()) return;
  if (!base::makeDirs(runtime::paths().varDir, 0750)) return;
  appendHistoryAt(historyPath(), base::nowUnix(), kind, text);
}

base::Status clearHistory(const std::string& path) {
  HistoryLock lock(path, LOCK_EX);
  base::Status first = base::removeFile(path);
  if (base::Status st = base::removeFile(path + ".tmp"); !st && first) first = st;
  return first;
}

base::Status compactHistory(const std::string& path, std::int64_t now, std::size_t limit) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= limit) return {};
  HistoryLock lock(path, LOCK_EX);
  base::Result<std::string> text = base::readFile(path, base::Links::refuse);
  if (!text) return std::unexpected(text.error());
  std::string kept;
  kept.reserve(text->size());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, nl + 1);
    rest.remove_prefix(nl + 1);
    std::optional<Line> l = parseLine(line.substr(0, nl));
    if (l && l->t >= now - kKeepSeconds && l->t <= now) kept.append(line);
  }
  const std::string temp = path + ".tmp";
  (void)::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return base::fail("cannot create " + temp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < kept.size()) {
    const ssize_t n = ::write(fd, kept.data() + done, kept.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == kept.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(temp.c_str());
    return base::fail("cannot rewrite " + path + ": " + std::strerror(err));
  }
  return {};
}

frame::LinkHistoryInfo summarizeHistory(std::string_view text, const HistoryView& view,
                                        const std::vector<std::string>& currentNodes) {
  Summary summary(view);
  const std::int64_t earliest = feed(summary, text, true);
  return summary.finish(earliest < 0 ? view.now - view.span : std::max(earliest, view.now - view.span),
                        currentNodes);
}

frame::LinkHistoryInfo readLinkHistory(const std::string& path, const HistoryView& view,
                                       const std::vector<std::string>& currentNodes) {
  // What decides the state at the window's start lies at most one restating
  // (and a few samples) before it.
  const std::int64_t needFrom = view.now - view.span - kRefreshSeconds - 600;
  std::string tail;
  bool fromStart = true;
  const int fd = base::openRegularFile(path, O_RDONLY);
  if (fd >= 0) {
    struct stat st{};
    off_t end = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    while (end > 0) {
      const off_t start = end > static_cast<off_t>(kTailChunk) ? end - static_cast<off_t>(kTailChunk) : 0;
      std::string chunk(static_cast<std::size_t>(end - start), '\0');
      const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), start);
      if (n != static_cast<ssize_t>(chunk.size())) break;
      tail.insert(0, chunk);
      end = start;
      fromStart = start == 0;
      if (fromStart) break;
      // Stop once the first whole line read is old enough.
      const std::size_t nl = tail.find('\n');
      if (nl == std::string::npos) continue;
      const std::size_t next = tail.find('\n', nl + 1);
      if (next == std::string::npos) continue;
      std::optional<Line> l = parseLine(std::string_view(tail).substr(nl + 1, next - nl - 1));
      if (l && l->t < needFrom) break;
    }
    ::close(fd);
  }
  Summary summary(view);
  const std::int64_t earliest = feed(summary, tail, fromStart);
  return summary.finish(earliest < 0 ? view.now - view.span : std::max(earliest, view.now - view.span),
                        currentNodes);
}

LinkSampler::LinkSampler(std::string path, std::int64_t intervalSeconds, Observe observe)
    : path_(std::move(path)), interval_(std::max<std::int64_t>(1, intervalSeconds)), observe_(std::move(observe)) {}

void LinkSampler::begin(std::int64_t now) {
  appendHistoryAt(path_, now, "sampling", std::to_string(interval_));
  known_.clear();
  lastSample_ = 0;
}

void LinkSampler::sample(std::int64_t now) {
  if (lastSample_ != 0 && now - lastSample_ > 3 * interval_) {
    appendHistoryAt(path_, now, "gap", std::to_string(lastSample_));
    known_.clear();
  }
  lastSample_ = now;
  std::vector<NodeLink> links = observe_();
  std::map<std::string, Known> seen;
  for (const NodeLink& link : links) {
    auto it = known_.find(link.node);
    const bool same = it != known_.end() && it->second.state == link.state && now - it->second.written < kRefreshSeconds &&
                      now >= it->second.written;
    Known k = same ? it->second : Known{link.state, now};
    if (!same) appendHistoryAt(path_, now, linkStateName(link.state), link.node);
    seen[link.node] = k;
  }
  for (const auto& [node, k] : known_) {
    if (!seen.contains(node)) appendHistoryAt(path_, now, "gone", node);
  }
  known_ = std::move(seen);
  if (lastCompaction_ == 0 || now - lastCompaction_ >= 3600 || now < lastCompaction_) {
    lastCompaction_ = now;
    (void)compactHistory(path_, now);
  }
}

void LinkSampler::end(std::int64_t now) { appendHistoryAt(path_, now, "sampling-end"); }

}  // namespace tunnel
