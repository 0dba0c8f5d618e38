// Where an alert goes: the kinds of receiver the owner can name, each with
// its exact request, the reading of its answer and the checks of what the
// owner typed. Pure functions only; sending is send.h.
//
// A receiver's address is a secret in itself (whoever has a group robot's
// URL can post to the group), so it is checked before it is kept, never
// shown whole again (displayAddress), and only ever sent to its own host:
// HTTPS, or plain HTTP to a receiver on the LAN or this machine — an IP
// literal in 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, ::1, fc00::/7
// or fe80::/10, or a name ending in ".local" or ".lan" (mDNS and the usual
// router names; the address such a name resolves to must be one of those
// too, which the sending checks when it connects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace alert {

enum class Kind { wecom, dingtalk, feishu, bark, ntfy, webhook };

struct Channel {
  std::string id;  // the store's, stable while the channel exists
  Kind kind = Kind::wecom;
  // The webhook URL, Bark's server URL or ntfy's topic URL.
  std::string url;
  std::string deviceKey;  // Bark only
  std::string secret;     // DingTalk's 加签 secret or Feishu's signing secret; optional
  bool operator==(const Channel&) const = default;
};

struct Message {
  std::string event;                  // the event's switch name ("down", "up", ...; "test" for a test send)
  std::string node;                   // the node's name or address; empty for the tunnel as a whole
  std::optional<std::int64_t> since;  // Unix seconds
  std::optional<std::int64_t> until;
  std::string title;
  std::string text;
  bool operator==(const Message&) const = default;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "wecom", "dingtalk", "feishu", "bark", "ntfy", "webhook".
std::string_view kindName(Kind kind);
std::optional<Kind> kindFromName(std::string_view name);
// The owner's word for it: "企业微信", "钉钉", "飞书", "Bark", "ntfy", "Webhook".
std::string_view kindLabel(Kind kind);

// The request for one message, at nowMs (Unix milliseconds: DingTalk signs
// milliseconds, Feishu seconds). Every kind POSTs:
//  - wecom, dingtalk: {"msgtype":"text","text":{"content":title\ntext}};
//    DingTalk with a secret appends &timestamp=<ms>&sign=<percent-encoded
//    base64 of HMAC-SHA256(secret, "<ms>\n<secret>")> to the URL;
//  - feishu: {"msg_type":"text","content":{"text":title\ntext}}, with a
//    secret preceded by "timestamp":"<s>","sign":"<base64 of HMAC-SHA256
//    keyed with "<s>\n<secret>" over nothing>";
//  - bark: <server>/push, {"device_key","title","body"}: the key stays out
//    of the path, where servers and proxies log it;
//  - ntfy: the topic URL, the text as the body and a Title header, RFC 2047
//    ("=?UTF-8?B?...?=") when the title is not plain ASCII;
//  - webhook: {"event","node","since","until","text","app","version"},
//    node, since and until null when absent.
Request buildRequest(const Channel& channel, const Message& message, std::int64_t nowMs);

// The receiver's answer read its own way: WeCom and DingTalk {"errcode":0},
// else their errmsg; Feishu {"code":0}, else its msg; Bark {"code":200},
// else its message; ntfy and the webhook any 2xx. A 3xx is a failure (it
// would lead the secret elsewhere). The error's text is the receiver's own
// words where it gave any ("HTTP 404" where not).
[[nodiscard]] base::Status readAnswer(Kind kind, long status, std::string_view body);

// What the owner typed, checked; the error is one Chinese sentence naming
// what is wrong. Nothing else is judged here: the store bounds the number.
[[nodiscard]] base::Status validate(const Channel& channel);

// Whether plain HTTP may reach this host (as written in a URL, IPv6 with
// its brackets): a LAN or loopback address literal, or a .local/.lan name.
bool lanHost(std::string_view host);
// Whether a connected address (IP text) is a LAN or loopback one.
bool lanAddress(std::string_view ip);

// Scheme, host and port as written, the rest (path, query) after them; an
// empty scheme when the text is no URL of ours.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 with its brackets
  std::string port;    // empty when not written
  std::string rest;    // from the first '/', '?' or '#'
  bool userInfo = false;
};
UrlParts splitUrl(std::string_view url);

// "https://qyapi.weixin.qq.com/…3f9a": scheme and host, then the last four
// characters; never more of it.
std::string displayAddress(std::string_view url);
// "企业微信 …3f9a": the kind and the last four characters of what makes the
// channel secret (Bark's device key, else the URL), for log lines.
std::string shortName(const Channel& channel);

// The parts of a channel that must never reach a log or a page: the URL
// whole, its path segments and query values that look made up (eight
// characters or more with a digit or a capital, or twenty or more), ntfy's
// topic, Bark's device key and the signing secret.
std::vector<std::string> secretParts(const Channel& channel);

}  // namespace alert
