// The login and node-list call ("/api/smartdnsclientservers") and its answer.
// callAPI succeeds only when the answer's status is 1; every other outcome is
// one of the three API error classes (service/api.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "page/page.h"
#include "state/config.h"

namespace service {

struct SmartDnsServerEndpoint {
  std::string Addr;
  std::string Domain;
  std::int64_t LineID = 0;
  std::int64_t LinkPort = 0;
  std::string PoolType;
  bool Primary = false;
  std::string Remark;
  std::int64_t ServerID = 0;
  std::string ServerIP;
};

struct SmartDnsServersResponse {
  std::int64_t Status = 0;
  std::string Msg;
  std::string Ad;
  base::json::Value ClientID;  // any JSON value
  std::int64_t Count = 0;
  std::string Mode;
  std::int64_t RefreshInterval = 0;
  std::string VerifyKey;
  std::string Primary;
  std::vector<SmartDnsServerEndpoint> Servers;
  std::vector<page::ClientInfo> Clients;
  std::vector<page::ClientInfo> Info;
  // Not in the answer: how many entries of Clients and Info the reader let
  // go once it held kMaxSubClients of the list.
  std::size_t ClientsCut = 0;
  std::size_t InfoCut = 0;
};

// The most sub-clients an answer yields. Clients and Info are merged while
// they are read: an entry the merge would drop (an id that is not positive,
// an id the list already holds) is never kept, and after this many the rest
// are only counted. A 4 MiB answer of minimal entries would otherwise cost
// hundreds of megabytes and a page with hundreds of thousands of choices.
inline constexpr std::size_t kMaxSubClients = 1000;

// What of an answer its reader keeps. withoutNodes reads and checks the
// node list like everything else (a wrong type there still makes the answer
// unreadable) but leaves Servers empty: a long node list then costs no
// memory to a reader that shows none.
enum class AnswerParts { all, withoutNodes };

// Reads a login answer by the record rules; any wrong type is an error.
[[nodiscard]] base::Result<SmartDnsServersResponse> parseSmartDnsServersResponse(
    std::string_view body, AnswerParts parts = AnswerParts::all);

[[nodiscard]] base::Result<SmartDnsServersResponse> callAPI(std::string_view username, std::string_view password,
                                                            std::string_view clientID,
                                                            AnswerParts parts = AnswerParts::all);
std::string friendlyLoginError(const base::Error* err);
// Primary first, then the servers; trimmed, blanks dropped, each address
// once ignoring case. An address holding a control character (U+0000 to
// U+001F, U+007F) is dropped with one log line; after 64 addresses the rest
// are dropped with one log line.
std::vector<std::string> getNpcServerList(const SmartDnsServersResponse* resp);

// The name a node is shown by: its remark in the answer, trimmed; empty
// when it holds a control character (U+0000 to U+001F, U+007F), as an
// address would be dropped for one; cut to kMaxNodeNameRunes characters.
inline constexpr std::size_t kMaxNodeNameRunes = 32;
std::string nodeName(std::string_view remark);
// The names of the nodes (getNpcServerList's), in their order: the first
// named server of the answer with that address ignoring case, or empty.
std::vector<std::string> nodeNames(const SmartDnsServersResponse& resp, const std::vector<std::string>& nodes);

struct ServerList {
  std::vector<std::string> nodes;
  std::vector<std::string> names;  // nodeNames of the nodes
  std::string key;
  SmartDnsServersResponse response;
};
[[nodiscard]] base::Result<ServerList> fetchSmartDnsServerList(const state::Config& cfg);

std::string responseClientID(const SmartDnsServersResponse* resp);

// The sub-client the stored choice names, from clients then info; nullptr
// when the answer lists no such entry.
const page::ClientInfo* findClient(const SmartDnsServersResponse& resp, std::string_view clientID);

// What a sub-client's connection flag says: IsConnect, or is_connect where
// that is absent. The service writes it as a boolean, a number or a word.
enum class ConnectFlag { unknown, connected, notConnected };
ConnectFlag connectFlag(const page::ClientInfo& client);
// "connected", "not-connected", "unknown".
std::string_view connectFlagToken(ConnectFlag flag);

}  // namespace service
