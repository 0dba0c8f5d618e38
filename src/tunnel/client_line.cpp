#include "tunnel/client_line.h"

#include <algorithm>

namespace tunnel {
namespace {

constexpr char kEsc = '\x1b';

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigit(s[pos + i])) return false;
  }
  return true;
}

// Whole word in a lower-cased text.
bool hasWord(std::string_view lower, std::string_view word) {
  for (std::size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    const bool before = at > 0 && (isAlnum(lower[at - 1]) || lower[at - 1] == '_');
    const std::size_t end = at + word.size();
    const bool after = end < lower.size() && (isAlnum(lower[end]) || lower[end] == '_');
    if (!before && !after) return true;
  }
  return false;
}

bool hasAny(std::string_view lower, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

// The level a marker's inside stands for; 0 when it is no level. The
// beego names of the real client ([M] emergency, [A] alert, [C] critical,
// [N] notice ...) and the common long ones.
char levelOf(std::string_view inside) {
  if (inside.empty() || inside.size() > 13) return 0;
  const std::string l = lowered(inside);
  constexpr std::string_view kError[] = {"e",   "err",   "error", "f",  "fatal",     "c",    "crit",
                                         "critical", "a", "alert", "m", "emerg", "emergency", "panic"};
  constexpr std::string_view kWarn[] = {"w", "warn", "warning"};
  constexpr std::string_view kInfo[] = {"i", "info", "informational", "d", "debug", "t", "trace", "n", "notice"};
  if (std::ranges::find(kError, l) != std::end(kError)) return 'E';
  if (std::ranges::find(kWarn, l) != std::end(kWarn)) return 'W';
  if (std::ranges::find(kInfo, l) != std::end(kInfo)) return 'I';
  return 0;
}

// "client.go:63", "github.com/x/client/client.go:63".
bool isCallSite(std::string_view inside) {
  const std::size_t colon = inside.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == inside.size()) return false;
  if (!digitsAt(inside, colon + 1, inside.size() - colon - 1)) return false;
  const std::string_view file = inside.substr(0, colon);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file.size()) return false;
  return std::ranges::all_of(file, [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == '/' || c == '-'; });
}

// The bracketed group at the start of s: its inside and what follows it.
bool bracketAt(std::string_view s, std::string_view& inside, std::string_view& after) {
  if (!s.starts_with('[')) return false;
  const std::size_t close = s.find(']');
  if (close == std::string_view::npos) return false;
  inside = s.substr(1, close - 1);
  after = s.substr(close + 1);
  return true;
}

// What the time leaves of a line, taken apart at its level marker and
// call-site (either order, each at most once).
struct Head {
  char level = 0;
  std::string_view marker;  // "[E]" as printed, or empty
  std::string_view rest;    // after both, blanks trimmed
  bool callSite = false;
};

Head readHead(std::string_view text) {
  Head h;
  h.rest = trimBlanks(text);
  for (int i = 0; i < 2; ++i) {
    std::string_view inside, after;
    if (!bracketAt(h.rest, inside, after)) break;
    if (h.level == 0 && levelOf(inside) != 0) {
      h.level = levelOf(inside);
      h.marker = h.rest.substr(0, inside.size() + 2);
    } else if (!h.callSite && isCallSite(inside)) {
      h.callSite = true;
    } else {
      break;
    }
    h.rest = trimBlanks(after);
  }
  return h;
}

// The client's fixed words before the cause: a lead-in, and what follows the
// cause in the same line.
struct LeadIn {
  std::string_view prefix;
  std::string_view suffix;
};
constexpr LeadIn kLeadIns[] = {
    {"The connection server failed and will be reconnected in five seconds, error", ""},
    {"Accept server data error", ", end this service"},
};

Cause causeOf(std::string_view lower) {
  if ((lower.find("validation key") != std::string_view::npos && lower.find("incorrect") != std::string_view::npos) ||
      lower.find("verify key incorrect") != std::string_view::npos) {
    return Cause::keyRefused;
  }
  // "The client does not match the server version. The current core
  // version of the client is 0.26.0"
  if (lower.find("version") != std::string_view::npos && hasAny(lower, {"not match", "mismatch"})) {
    return Cause::versionMismatch;
  }
  if (hasAny(lower, {"no such host", "temporary failure in name resolution", "name or service not known"}) ||
      (lower.find("lookup ") != std::string_view::npos &&
       hasAny(lower, {"server misbehaving", "timeout", "time out", "timed out", "refused", "unreachable"}))) {
    return Cause::nameNotFound;
  }
  if (lower.find("connection refused") != std::string_view::npos) return Cause::connectionRefused;
  if (hasAny(lower, {"network is unreachable", "no route to host", "host is unreachable"})) return Cause::unreachable;
  if (hasAny(lower, {"i/o timeout", "ping time out", "timed out", "deadline exceeded"})) return Cause::timedOut;
  if (hasAny(lower, {"use of closed network connection", "client closed", "the conn has closed",
                     "connection reset by peer", "broken pipe"}) ||
      hasWord(lower, "eof")) {
    return Cause::closedByServer;
  }
  return Cause::none;
}

}  // namespace

std::string stripEscapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  const std::size_t n = raw.size();
  auto inRange = [&](std::size_t at, unsigned char lo, unsigned char hi) {
    return at < n && static_cast<unsigned char>(raw[at]) >= lo && static_cast<unsigned char>(raw[at]) <= hi;
  };
  while (i < n) {
    if (raw[i] != kEsc) {
      out += raw[i++];
      continue;
    }
    if (i + 1 >= n) break;
    const char kind = raw[i + 1];
    if (kind == '[') {
      // Parameters, intermediates, then one final byte.
      std::size_t j = i + 2;
      while (inRange(j, 0x30, 0x3f)) ++j;
      while (inRange(j, 0x20, 0x2f)) ++j;
      if (inRange(j, 0x40, 0x7e)) ++j;
      i = j;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A string up to ST (ESC \), or BEL for OSC.
      std::size_t j = i + 2;
      while (j < n && !(raw[j] == kEsc && j + 1 < n && raw[j + 1] == '\\') && !(kind == ']' && raw[j] == '\a')) ++j;
      i = j >= n ? n : (raw[j] == '\a' ? j + 1 : j + 2);
    } else if (inRange(i + 1, 0x20, 0x2f)) {
      // ESC ( B and the like: intermediates, then one final byte.
      std::size_t j = i + 1;
      while (inRange(j, 0x20, 0x2f)) ++j;
      if (inRange(j, 0x30, 0x7e)) ++j;
      i = j;
    } else if (inRange(i + 1, 0x30, 0x7e)) {
      i += 2;
    } else {
      ++i;  // an ESC before something no sequence starts with: the ESC alone goes
    }
  }
  return out;
}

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
  if (end < line.size() && line[end] != ' ' && line[end] != '\t') return {"", std::string(line)};
  while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
  return {std::move(time), std::string(line.substr(end))};
}

namespace {

std::string_view withoutLineEnd(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return raw;
}

}  // namespace

TimedLine cleanClientLine(std::string_view raw) {
  TimedLine t = splitTime(stripEscapes(withoutLineEnd(raw)));
  const Head h = readHead(t.text);
  if (!h.callSite) return t;
  std::string text(h.marker);
  if (!text.empty() && !h.rest.empty()) text += ' ';
  text += h.rest;
  t.text = std::move(text);
  return t;
}

ClientLine readClientLine(std::string_view raw) {
  ClientLine out;
  TimedLine t = splitTime(stripEscapes(withoutLineEnd(raw)));
  out.time = std::move(t.time);
  const Head h = readHead(t.text);
  out.level = h.level;
  std::string_view rest = h.rest;
  bool leadIn = false;
  for (const LeadIn& l : kLeadIns) {
    if (!startsWithNoCase(rest, l.prefix)) continue;
    leadIn = true;
    rest = trimBlanks(rest.substr(l.prefix.size()));
    if (!l.suffix.empty() && rest.size() > l.suffix.size() &&
        lowered(rest.substr(rest.size() - l.suffix.size())) == lowered(l.suffix)) {
      rest = trimBlanks(rest.substr(0, rest.size() - l.suffix.size()));
    }
    break;
  }
  out.text = std::string(rest);

  const std::string lower = lowered(out.text);
  if (lower.find("the version of client is") != std::string::npos) {
    out.event = LineEvent::started;
    return out;
  }
  if (lower.find("successful connection with server") != std::string::npos) {
    out.event = LineEvent::connected;
    return out;
  }
  // The multiplexer gives up on its session with "mux: ping time out" or
  // one of its "... err <cause>" lines, and has no level to say so.
  const bool muxGaveUp = lower.starts_with("mux:") && (lower.find("ping time out") != std::string::npos ||
                                                        hasWord(lower, "err") || hasWord(lower, "error"));
  if (leadIn || muxGaveUp || out.level == 'E' || lower.find("ping time out") != std::string::npos ||
      lower.starts_with("client closed! it will be reconnected") || lower.find("the conn has closed") != std::string::npos ||
      lower.starts_with("error data from server, and will be reconnected")) {
    out.event = LineEvent::failed;
  }
  out.cause = causeOf(lower);
  if (out.cause == Cause::none && out.event == LineEvent::failed) out.cause = Cause::other;
  return out;
}

std::string_view causeSentence(Cause cause) {
  switch (cause) {
    case Cause::connectionRefused: return "节点拒绝连接（端口无服务）";
    case Cause::timedOut: return "节点无应答（超时）";
    case Cause::nameNotFound: return "节点地址无法解析";
    case Cause::keyRefused: return "连接密钥被拒绝";
    case Cause::versionMismatch: return "客户端与节点版本不一致";
    case Cause::closedByServer: return "连接被节点关闭";
    case Cause::unreachable: return "网络不可达";
    case Cause::none:
    case Cause::other: break;
  }
  return {};
}

const ClientLine* latestEvent(const std::vector<ClientLine>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->event != LineEvent::none) return &*it;
  }
  return nullptr;
}

}  // namespace tunnel
