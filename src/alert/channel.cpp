/*
 * Knows how the receivers differ: which channels are acceptable, what request carries a message,
 * and which answers mean it arrived. validate comes first, since buildRequest uses the address and
 * keys without checking them again; readAnswer then needs the same kind the request was built for.
 * The last functions shorten a channel for display and list the parts of it that must be masked.
 * Nothing here sends or stores, and the functions share only constant tables.
 */
#include "alert/channel.h"

#include <algorithm>
#include <cstdio>

#include "base/digest.h"
#include "base/host_port.h"
#include "base/json.h"
#include "base/text.h"
#include "build_settings.h"
#include "network/addresses.h"

namespace alert {
namespace {

// The refusals in validate spell out 512 and 128 in their text, so a change of either limit must
// be made there too.
constexpr std::size_t kMaxUrl = 512;
constexpr std::size_t kMaxSecret = 128;
constexpr char kApp[] = "quorvelan";
constexpr char kJson[] = "application/json; charset=utf-8";

struct KindInfo {
  Kind kind;
  std::string_view name;
  std::string_view label;
};
constexpr KindInfo kKinds[] = {
    {Kind::wecom, "wecom", "企业微信"}, {Kind::dingtalk, "dingtalk", "钉钉"}, {Kind::feishu, "feishu", "飞书"},
    {Kind::bark, "bark", "Bark"},       {Kind::ntfy, "ntfy", "ntfy"},         {Kind::webhook, "webhook", "Webhook"},
};

const KindInfo& infoOf(Kind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  // A kind without a row would pass for wecom instead of failing, so a new Kind needs its row in
  // kKinds.
  return kKinds[0];
}

// Every byte but the unreserved ones, as a query value must carry base64.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Unsigned, because a negative char would give a negative index into kHex.
    const auto ch = static_cast<unsigned char>(c);
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out.push_back(c);
    } else {
      // Base64's "+" becomes "%2B" and its "=" becomes "%3D"; a bare "+" in a query is commonly
      // read as a blank.
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

// For receivers that take a single text. An empty title or text leaves no stray line break.
std::string content(const Message& m) {
  if (m.title.empty()) return m.text;
  if (m.text.empty()) return m.title;
  return m.title + "\n" + m.text;
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // A size of 1 means only the opening brace is there, so the first member gets no comma. The body
  // must therefore start as exactly "{".
  if (out.size() > 1) out += ',';
  base::json::appendQuoted(out, key);
  out += ':';
  base::json::appendQuoted(out, value);
}

// Puts its comma without looking, so it must follow another member. A missing value is written as
// null, not left out.
void appendNullable(std::string& out, std::string_view key, const std::optional<std::int64_t>& v) {
  out += ',';
  base::json::appendQuoted(out, key);
  out += ':';
  out += v ? std::to_string(*v) : "null";
}

bool plainAscii(std::string_view s) {
  // Line breaks fail this test, so headerText encodes a title that holds one instead of writing
  // the break into the header.
  return std::ranges::all_of(s, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A header value as ntfy reads it: plain ASCII as it is, anything else as
// one RFC 2047 encoded word, which ntfy decodes.
std::string headerText(std::string_view s) {
  if (plainAscii(s)) return std::string(s);
  return "=?UTF-8?B?" + base::base64Encode(s) + "?=";
}

// The result points into obj, which must outlive it; null means the key is absent.
const base::json::Value* member(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) found = &v;  // a later duplicate wins, as the readers here take it
  }
  return found;
}

std::optional<std::int64_t> intMember(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = member(obj, key);
  // A code sent as text, such as "0", counts as missing, so readAnswer does not take it for
  // success.
  if (v == nullptr || v->type != base::json::Value::Type::integer) return std::nullopt;
  return v->i;
}

std::string textMember(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = member(obj, key);
  return v != nullptr && v->type == base::json::Value::Type::string ? v->s : std::string();
}

base::Error statusError(long status) {
  char text[48];
  std::snprintf(text, sizeof text, "HTTP %ld", status);
  return base::Error(text);
}

// A receiver's refusal in its words, the code beside them.
base::Error receiverError(std::string words, std::int64_t code) {
  words = std::string(base::trim(words));
  // Words that are empty or only blanks would leave a sentence with nothing before the code.
  if (words.empty()) return base::Error("接收端返回错误码 " + std::to_string(code));
  return base::Error(words + "（错误码 " + std::to_string(code) + "）");
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool printableAscii(std::string_view s) {
  // Stricter than plainAscii: the blank, 0x20, is refused too.
  return std::ranges::all_of(s, [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string_view lastFour(std::string_view s) { return s.size() <= 4 ? s : s.substr(s.size() - 4); }

// A path segment or a query value that reads as made up rather than a word
// of the receiver's API ("cgi-bin", "webhook", "open-apis").
bool looksMadeUp(std::string_view part) {
  // Length alone decides from 20 characters up, and below 8 nothing counts. Between them a digit
  // or a capital is needed: "open-apis" stays a word, while "7f3Q9zSE" is taken as made up.
  if (part.size() >= 20) return true;
  if (part.size() < 8) return false;
  return std::ranges::any_of(part, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

std::string_view kindName(Kind kind) { return infoOf(kind).name; }
std::string_view kindLabel(Kind kind) { return infoOf(kind).label; }

std::optional<Kind> kindFromName(std::string_view name) {
  for (const KindInfo& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

// Scheme, host and port are set only at the end, so an address that cannot be split returns with
// an empty scheme, which validate refuses. rest and userInfo may be set even then.
UrlParts splitUrl(std::string_view url) {
  UrlParts out;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return out;
  std::string_view scheme = url.substr(0, sep);
  std::string_view after = url.substr(sep + 3);
  // The authority ends at the first of these, so an "@" or ":" further on in the path or query is
  // not taken for user info or a port.
  const std::size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  out.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[fe80::1]:8080" gives the host "[fe80::1]" and the port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return out;
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return out;
      port = tail.substr(1);
      if (port.empty()) return out;
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return out;
  }
  out.scheme = base::toLower(scheme);
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

bool lanAddress(std::string_view ip) {
  const std::optional<network::IPAddr> a = network::parseIP(ip);
  return a && (network::isLoopback(*a) || network::isPrivate(*a) || network::isLinkLocalUnicast(*a));
}

// Decides where plain http is allowed. A name is judged by its ending alone and is not looked up:
// "nas.lan" counts, a bare ".lan" does not.
bool lanHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return lanAddress(host.substr(1, host.size() - 2));
  }
  if (network::parseIP(host)) return lanAddress(host);
  const std::string lower = base::toLower(host);
  const std::string_view name = lower;
  for (std::string_view suffix : {".local", ".lan"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

Request buildRequest(const Channel& channel, const Message& message, std::int64_t nowMs) {
  Request req;
  req.method = "POST";
  req.url = channel.url;
  req.headers.emplace_back("Content-Type", kJson);
  std::string& body = req.body;
  switch (channel.kind) {
    case Kind::wecom:
    case Kind::dingtalk: {
      if (channel.kind == Kind::dingtalk && !channel.secret.empty()) {
        // The signed text is the time in milliseconds, a line break and the secret, with the
        // secret also as the key. The same stamp must go into the query, since the receiver
        // computes the signature again from it.
        const std::string stamp = std::to_string(nowMs);
        const std::string sign = base::base64Encode(base::hmacSha256(channel.secret, stamp + "\n" + channel.secret));
        // An address that already has "?access_token=" is continued with "&".
        req.url += req.url.find('?') == std::string::npos ? '?' : '&';
        req.url += "timestamp=" + stamp + "&sign=" + percentEncoded(sign);
      }
      body = "{\"msgtype\":\"text\",\"text\":{\"content\":";
      base::json::appendQuoted(body, content(message));
      body += "}}";
      break;
    }
    case Kind::feishu: {
      body = "{";
      if (!channel.secret.empty()) {
        // Unlike dingtalk, the time is in seconds, and the stamp with the secret is the HMAC key
        // over an empty message.
        const std::string stamp = std::to_string(nowMs / 1000);
        appendMember(body, "timestamp", stamp);
        appendMember(body, "sign", base::base64Encode(base::hmacSha256(stamp + "\n" + channel.secret, "")));
        // The text added next is written by hand, without appendMember, so its comma has to be put
        // here.
        body += ',';
      }
      body += "\"msg_type\":\"text\",\"content\":{\"text\":";
      base::json::appendQuoted(body, content(message));
      body += "}}";
      break;
    }
    case Kind::bark: {
      // The address names only the server, with or without a slash at the end; the device key
      // travels in the body.
      std::string_view server = channel.url;
      while (server.ends_with('/')) server.remove_suffix(1);
      req.url = std::string(server) + "/push";
      body = "{";
      appendMember(body, "device_key", channel.deviceKey);
      appendMember(body, "title", message.title);
      appendMember(body, "body", message.text);
      body += "}";
      break;
    }
    case Kind::ntfy:
      // Assigned, not appended: the JSON content type set above must go, because the body is the
      // bare text and the title moves to a header.
      req.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Title", headerText(message.title)}};
      body = message.text;
      break;
    case Kind::webhook:
      body = "{";
      appendMember(body, "event", message.event);
      // Written as null, so a webhook's receiver finds the same keys whether or not the event
      // concerns a node.
      if (message.node.empty()) {
        body += ",\"node\":null";
      } else {
        appendMember(body, "node", message.node);
      }
      appendNullable(body, "since", message.since);
      appendNullable(body, "until", message.until);
      appendMember(body, "text", message.text);
      appendMember(body, "app", kApp);
      appendMember(body, "version", settings::kVersion);
      body += "}";
      break;
  }
  return req;
}

base::Status readAnswer(Kind kind, long status, std::string_view body) {
  // Comes before the body is read, so a redirect whose body looks like success is still reported
  // as not sent.
  if (status >= 300 && status <= 399) {
    return base::fail("接收端要求跳转到别处（HTTP " + std::to_string(status) + "），提醒未发出");
  }
  if (kind == Kind::ntfy || kind == Kind::webhook) {
    // For these two kinds the status alone decides, and the body of a success is not read.
    if (isSuccess(status)) return {};
    // ntfy explains a refusal in "error".
    base::Result<base::json::Value> doc = base::json::parse(body);
    const std::string words = doc && doc->type == base::json::Value::Type::object ? textMember(*doc, "error") : "";
    if (!words.empty()) return base::fail(words + "（HTTP " + std::to_string(status) + "）");
    return std::unexpected(statusError(status));
  }
  base::Result<base::json::Value> doc = base::json::parse(body);
  if (!doc || doc->type != base::json::Value::Type::object) {
    if (!isSuccess(status)) return std::unexpected(statusError(status));
    return base::fail("接收端的回答无法识别");
  }
  // The defaults serve wecom and dingtalk. Bark reports success as 200 inside the body too, not as
  // 0.
  std::string_view codeKey = "errcode", wordsKey = "errmsg";
  std::int64_t ok = 0;
  if (kind == Kind::feishu) codeKey = "code", wordsKey = "msg";
  if (kind == Kind::bark) codeKey = "code", wordsKey = "message", ok = 200;
  const std::optional<std::int64_t> code = intMember(*doc, codeKey);
  // Code and status must both agree. errcode 93000 in an HTTP 200 is a refusal in the receiver's
  // words; errcode 0 with HTTP 500 falls through to the bare status.
  if (code && *code == ok && isSuccess(status)) return {};
  if (code && *code != ok) return std::unexpected(receiverError(textMember(*doc, wordsKey), *code));
  if (!isSuccess(status)) return std::unexpected(statusError(status));
  return base::fail("接收端的回答无法识别");
}

base::Status validate(const Channel& channel) {
  // The first check that fails gives the message, so the general ones on the address come before
  // those of a single kind.
  const std::string_view url = channel.url;
  if (url.empty()) return base::fail(channel.kind == Kind::bark ? "请填写 Bark 服务器地址" : "请填写地址");
  if (url.size() > kMaxUrl) return base::fail("地址太长，最多 512 个字符");
  if (!printableAscii(url)) return base::fail("地址里不能有空格、换行或中文等字符，请直接粘贴完整地址");
  const UrlParts parts = splitUrl(url);
  if (parts.scheme != "https" && parts.scheme != "http") {
    return base::fail("地址必须以 https:// 开头；局域网或本机的接收端可以用 http://");
  }
  if (parts.userInfo) return base::fail("地址里不能带用户名或密码（@ 之前的部分）");
  if (parts.host.empty() || parts.host == "[]") return base::fail("地址缺少主机名");
  if (!parts.port.empty() && !base::portNumber(parts.port)) return base::fail("地址的端口无效");
  if (parts.scheme == "http" && !lanHost(parts.host)) {
    return base::fail("地址必须以 https:// 开头；局域网或本机的接收端可以用 http://");
  }
  if (channel.kind == Kind::ntfy) {
    std::string_view path = parts.rest;
    path = path.substr(0, path.find_first_of("?#"));
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return base::fail("ntfy 地址要带主题，例如 https://ntfy.sh/你的主题");
  }
  if (channel.kind == Kind::bark) {
    if (channel.deviceKey.empty()) return base::fail("请填写 Bark 设备密钥");
    if (channel.deviceKey.size() > kMaxSecret || !printableAscii(channel.deviceKey)) {
      return base::fail("Bark 设备密钥只能是最多 128 个英文字母、数字或符号，不能有空格");
    }
  } else if (!channel.deviceKey.empty()) {
    // An unused key is refused, not ignored, so callers must leave it empty, as actionAdd does.
    return base::fail("只有 Bark 需要设备密钥");
  }
  if (!channel.secret.empty()) {
    if (channel.kind != Kind::dingtalk && channel.kind != Kind::feishu) {
      return base::fail("只有钉钉和飞书可以设置签名密钥");
    }
    if (channel.secret.size() > kMaxSecret || !printableAscii(channel.secret)) {
      return base::fail("签名密钥只能是最多 128 个英文字母、数字或符号，不能有空格");
    }
  }
  return {};
}

// Leaves out the port and the path. An address that cannot be split shows only the mark and its
// last four characters.
std::string displayAddress(std::string_view url) {
  const UrlParts parts = splitUrl(url);
  std::string out = parts.scheme.empty() ? std::string() : parts.scheme + "://" + parts.host + "/";
  return out + "…" + std::string(lastFour(url));
}

std::string shortName(const Channel& channel) {
  // Several Bark channels may share one server address, so the device key is what tells them
  // apart.
  const std::string_view secret = channel.kind == Kind::bark ? channel.deviceKey : channel.url;
  return std::string(kindLabel(channel.kind)) + " …" + std::string(lastFour(secret));
}

// Lists the whole values first and then their telling pieces, because a receiver's answer may
// repeat just the key from the address.
std::vector<std::string> secretParts(const Channel& channel) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view s) {
    // An empty entry would match everywhere in a text to be masked, and a repeated one adds
    // nothing.
    if (!s.empty() && std::ranges::find(out, s) == out.end()) out.emplace_back(s);
  };
  add(channel.url);
  add(channel.deviceKey);
  add(channel.secret);
  const UrlParts parts = splitUrl(channel.url);
  std::string_view rest = parts.rest;
  rest = rest.substr(0, rest.find('#'));
  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view lastSegment;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    // Empty segments are passed over, so "/topic/" still gives "topic".
    if (!seg.empty()) lastSegment = seg;
    if (looksMadeUp(seg)) add(seg);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  // The topic is what makes an ntfy channel private, whatever it looks like.
  if (channel.kind == Kind::ntfy) add(lastSegment);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      // In "key=7f3Q9zSECRETtoken" the value has 17 characters with digits and capitals, so it is
      // listed without its name.
      if (looksMadeUp(pair.substr(eq + 1))) add(pair.substr(eq + 1));
    }
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

}  // namespace alert
