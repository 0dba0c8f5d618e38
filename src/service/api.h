// The road to the tunnel service's HTTP API: every call tries the API bases
// in order until one gives a usable answer, with two exceptions that keep
// the password (sent in the login's query) and the answers that steer the
// tunnel (nodes, key) off plain HTTP when someone on the path could force
// that:
//  - a TLS failure (certificate, handshake) ends the call, and every later
//    call of the request, with that error: no further base is tried;
//  - a plain-HTTP base after an HTTPS base is never asked in clear. When
//    the HTTPS bases before it failed at name resolution, its address is
//    asked over HTTPS with the HTTPS base's name kept for SNI and the
//    certificate check (CURLOPT_RESOLVE); when that fails too (no
//    connection, a handshake that never completes), the call fails.
// A plain-HTTP base with no HTTPS base before it is tried as given.
//
// Each attempt is bounded by 18 s for the whole exchange; answer bodies are
// cut at 4 MiB (GET) or 1 MiB (POST) without error. Errors:
//  - apiConnectionError: "网络连接失败，请检查网络和 DNS 后重试"; cause = the
//    last attempt's error (or "没有可用的 API 地址").
//  - apiCredentialError: "账号或密码错误，请重新输入"; field = the service's
//    message.
//  - apiResponseError: its message when non-blank, else
//    "服务器响应异常，请稍后重试".
// Nothing is logged or stored.
//
// A process serves one request, and the request has one budget of 50 s for
// all its API attempts, counted from its first call: a later attempt gets
// only what remains (at most 18 s), and none is made when nothing remains.
// A base that failed at the network level (name resolution, connection,
// TLS, time-out) is not tried again by later calls of the same request. A
// process that serves many requests (the supervisor) calls
// startRequestBudget before each.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace service {

// Form parameters: each key with its values. Order is irrelevant: the
// encoding sorts the keys.
using Params = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline constexpr char kUserAgent[] = "quorvelan-fnos/7.5";
inline constexpr char kLoginPath[] = "/api/smartdnsclientservers";

base::Error apiConnectionError(base::Error cause);
base::Error apiCredentialError(std::string message);
base::Error apiResponseError(std::string message);

bool isCredentialErrorMessage(std::string_view message);

// Keys in ascending byte order, space as "+", upper-case hex escapes.
std::string encodeQuery(const Params& params);

[[nodiscard]] base::Result<std::string> fetchAPIBytes(std::string_view path, const Params& params);
// payload is the compact JSON document, sent unchanged to every base.
[[nodiscard]] base::Status postNetworkJSON(std::string_view path, std::string_view payload);

// Starts a fresh budget and forgets the unreachable bases.
void startRequestBudget();
// What remains of the request's budget (starting it, as an API call would,
// when none has started yet); zero when it is used up. Other outside work
// of the request (name lookups, the public-address vote) takes its time
// from the same budget, so that no request runs past it in all.
std::chrono::milliseconds requestTimeLeft();

// Test hooks: the per-attempt time limit (the product uses 18000 ms) and the
// request's budget (50 s; also starts a fresh one).
void setAttemptTimeoutMsForTest(long ms);
void setRequestBudgetForTest(std::chrono::milliseconds budget);

}  // namespace service
