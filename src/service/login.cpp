#include "service/login.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "service/api.h"
#include "base/text.h"
#include "runtime/log.h"

namespace service {

namespace {

// The most nodes one connect starts, in list order.
constexpr std::size_t kMaxNodes = 64;

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

using base::json::Field;
using base::json::Value;

// One applier per scalar field: reads the value into record.*M.
template <class R, auto M>
[[nodiscard]] base::Status scalar(const Value& v, R& record) {
  return base::json::get(v, record.*M);
}

// Field order matters: a key that matches no field exactly goes to the first
// field equal to it ignoring case, so "ID" fills ID and "HTTPS" fills HTTPS.
constexpr Field<page::ClientInfo> kClientInfoFields[] = {
    {"Id", scalar<page::ClientInfo, &page::ClientInfo::ID>},
    {"id", scalar<page::ClientInfo, &page::ClientInfo::IDLower>},
    {"Remark", scalar<page::ClientInfo, &page::ClientInfo::Remark>},
    {"remark", scalar<page::ClientInfo, &page::ClientInfo::RemarkLower>},
    {"ExpireTime", scalar<page::ClientInfo, &page::ClientInfo::ExpireTime>},
    {"expire_time", scalar<page::ClientInfo, &page::ClientInfo::ExpireTimeLower>},
    {"HostHost", scalar<page::ClientInfo, &page::ClientInfo::HostHost>},
    {"host_host", scalar<page::ClientInfo, &page::ClientInfo::HostHostLower>},
    {"Https", scalar<page::ClientInfo, &page::ClientInfo::HTTPS>},
    {"https", scalar<page::ClientInfo, &page::ClientInfo::HTTPSLower>},
    {"IsConnect", scalar<page::ClientInfo, &page::ClientInfo::IsConnect>},
    {"is_connect", scalar<page::ClientInfo, &page::ClientInfo::IsConnectLower>},
};

constexpr Field<SmartDnsServerEndpoint> kEndpointFields[] = {
    {"addr", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::Addr>},
    {"domain", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::Domain>},
    {"line_id", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::LineID>},
    {"link_port", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::LinkPort>},
    {"pool_type", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::PoolType>},
    {"primary", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::Primary>},
    {"remark", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::Remark>},
    {"server_id", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::ServerID>},
    {"server_ip", scalar<SmartDnsServerEndpoint, &SmartDnsServerEndpoint::ServerIP>},
};

// The lists are filled element by element while the answer is parsed, so a
// long node list never exists as a JSON tree.
using Servers = base::json::RecordList<SmartDnsServersResponse, SmartDnsServerEndpoint,
                                       &SmartDnsServersResponse::Servers, kEndpointFields>;
// What a list of sub-clients keeps of its entries, one at a time.
class SubClientKeeper {
 public:
  void offer(page::ClientInfo&& c) {
    const std::int64_t id = c.ClientID();
    if (id <= 0 || ids_.contains(id)) return;
    if (kept_.size() == kMaxSubClients) {
      ++cut_;
      return;
    }
    ids_.insert(id);
    kept_.push_back(std::move(c));
  }
  void store(std::vector<page::ClientInfo>& list, std::size_t& cut) {
    list = std::move(kept_);
    cut = cut_;
  }

 private:
  std::vector<page::ClientInfo> kept_;
  std::unordered_set<std::int64_t> ids_;
  std::size_t cut_ = 0;
};

// Clients or Info, filtered while the answer streams in: an entry is judged
// once it is complete (its id may come from either spelling), then kept or
// let go, so that no more than kMaxSubClients entries ever exist at once.
template <std::vector<page::ClientInfo> SmartDnsServersResponse::*M, std::size_t SmartDnsServersResponse::*Cut>
struct SubClientList {
  [[nodiscard]] static base::Status apply(const Value& v, SmartDnsServersResponse& record) {
    std::vector<page::ClientInfo> all;
    TRY(base::json::readList(v, kClientInfoFields, all));
    SubClientKeeper keeper;
    for (page::ClientInfo& c : all) keeper.offer(std::move(c));
    keeper.store(record.*M, record.*Cut);
    return {};
  }

  class Sink final : public base::json::detail::ListSink {
   public:
    explicit Sink(SmartDnsServersResponse& record) : record_(record) {}
    std::unique_ptr<base::json::detail::RecordSink> add() override {
      if (pending_) keeper_.offer(std::move(element_));
      element_ = page::ClientInfo{};
      pending_ = true;
      return std::make_unique<base::json::detail::RecordFiller<page::ClientInfo>>(
          std::span<const Field<page::ClientInfo>>(kClientInfoFields), element_);
    }
    // A later duplicate of the key replaces the list, as it must.
    void commit() override {
      if (pending_) keeper_.offer(std::move(element_));
      pending_ = false;
      keeper_.store(record_.*M, record_.*Cut);
    }

   private:
    SmartDnsServersResponse& record_;
    SubClientKeeper keeper_;
    page::ClientInfo element_;
    bool pending_ = false;
  };
  static std::unique_ptr<base::json::detail::ListSink> list(SmartDnsServersResponse& record) {
    return std::make_unique<Sink>(record);
  }
};
using Clients = SubClientList<&SmartDnsServersResponse::Clients, &SmartDnsServersResponse::ClientsCut>;
using Info = SubClientList<&SmartDnsServersResponse::Info, &SmartDnsServersResponse::InfoCut>;

using CheckedServers = base::json::CheckedList<SmartDnsServersResponse, SmartDnsServerEndpoint, kEndpointFields>;

// The answer's fields; ServerList decides what becomes of the node list: kept
// (login, start), or read and checked, then dropped (the account view).
template <class ServerList>
constexpr Field<SmartDnsServersResponse> kAnswerFields[] = {
    {"status", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::Status>},
    {"msg", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::Msg>},
    {"ad", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::Ad>},
    {"client_id", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::ClientID>},
    {"count", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::Count>},
    {"mode", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::Mode>},
    {"refresh_interval", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::RefreshInterval>},
    {"verify_key", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::VerifyKey>},
    {"primary", scalar<SmartDnsServersResponse, &SmartDnsServersResponse::Primary>},
    {"servers", ServerList::apply, ServerList::list},
    {"clients", Clients::apply, Clients::list},
    {"info", Info::apply, Info::list},
};

}  // namespace

base::Result<SmartDnsServersResponse> parseSmartDnsServersResponse(std::string_view body, AnswerParts parts) {
  SmartDnsServersResponse resp;
  base::Status st = parts == AnswerParts::withoutNodes
                        ? base::json::readDocument(body, kAnswerFields<CheckedServers>, resp)
                        : base::json::readDocument(body, kAnswerFields<Servers>, resp);
  if (!st) return std::unexpected(st.error());
  return resp;
}

base::Result<SmartDnsServersResponse> callAPI(std::string_view username, std::string_view password,
                                              std::string_view clientID, AnswerParts parts) {
  Params params = {
      {"username", {std::string(base::trim(username))}},
      {"password", {std::string(password)}},
      {"client_type", {"fnos"}},
      {"client_name", {"raDU Vedaze"}},
      {"client_version", {"7.5"}},
      {"platform", {"fnOS/Linux"}},
  };
  std::string_view id = base::trim(clientID);
  if (!id.empty()) params.push_back({"client_id", {std::string(id)}});

  base::Result<std::string> body = fetchAPIBytes(kLoginPath, params);
  if (!body) return std::unexpected(body.error());
  base::Result<SmartDnsServersResponse> resp = parseSmartDnsServersResponse(*body, parts);
  if (!resp) return std::unexpected(apiResponseError("服务器返回数据异常，请稍后重试"));
  if (resp->Status == 1) return resp;
  if (isCredentialErrorMessage(resp->Msg)) return std::unexpected(apiCredentialError(resp->Msg));
  std::string_view msg = base::trim(resp->Msg);
  // The service refuses a bad account without always saying why.
  if (msg.empty()) return std::unexpected(apiCredentialError(""));
  return std::unexpected(apiResponseError("登录失败：" + std::string(msg)));
}

std::string friendlyLoginError(const base::Error* err) {
  if (err == nullptr) return {};
  if (base::hasKind(*err, base::ErrorKind::apiCredential)) return "账号或密码错误，请重新输入";
  if (base::hasKind(*err, base::ErrorKind::apiConnection)) return "网络连接失败，请检查网络和 DNS 后重试";
  if (const base::Error* resp = base::findKind(*err, base::ErrorKind::apiResponse)) {
    if (!base::trim(resp->field()).empty()) return resp->field();
    return "服务器响应异常，请稍后重试";
  }
  return "登录失败，请稍后重试";
}

std::vector<std::string> getNpcServerList(const SmartDnsServersResponse* resp) {
  std::vector<std::string> nodes;
  if (resp == nullptr) return nodes;
  // appendUniqueServer's rule with a set of case-folded keys: an answer may
  // list tens of thousands of nodes.
  std::unordered_set<std::string> seen;
  std::size_t dropped = 0;
  auto add = [&](std::string_view raw) {
    std::string_view addr = base::trim(raw);
    if (addr.empty()) return;
    if (hasControlCharacter(addr)) {
      // A line feed would forge log lines and a NUL would cut the command
      // line: such a node cannot be started or recorded faithfully.
      runtime::writeLog("node address with a control character dropped: " + std::string(addr));
      return;
    }
    if (!seen.insert(base::toLower(base::toUpper(addr))).second) return;
    if (nodes.size() == kMaxNodes) {
      ++dropped;
      return;
    }
    nodes.emplace_back(addr);
  };
  add(resp->Primary);
  for (const SmartDnsServerEndpoint& server : resp->Servers) add(server.Addr);
  if (dropped > 0) {
    runtime::writeLog("node list cut to the first " + std::to_string(kMaxNodes) + " nodes; " + std::to_string(dropped) +
                    " more dropped");
  }
  return nodes;
}

std::string nodeName(std::string_view remark) {
  remark = base::trim(remark);
  if (hasControlCharacter(remark)) return {};
  std::string out;
  std::size_t pos = 0;
  for (std::size_t runes = 0; pos < remark.size() && runes < kMaxNodeNameRunes; ++runes) {
    base::appendRune(out, base::decodeRune(remark, pos));
  }
  return std::string(base::trim(out));
}

std::vector<std::string> nodeNames(const SmartDnsServersResponse& resp, const std::vector<std::string>& nodes) {
  // One pass over a node list that may be long; the nodes are few.
  std::unordered_map<std::string, std::string> byAddress;
  for (const SmartDnsServerEndpoint& server : resp.Servers) {
    std::string name = nodeName(server.Remark);
    if (!name.empty()) byAddress.try_emplace(base::toLower(base::toUpper(base::trim(server.Addr))), std::move(name));
  }
  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const std::string& node : nodes) {
    auto found = byAddress.find(base::toLower(base::toUpper(base::trim(node))));
    names.push_back(found == byAddress.end() ? std::string() : found->second);
  }
  return names;
}

base::Result<ServerList> fetchSmartDnsServerList(const state::Config& cfg) {
  base::Result<SmartDnsServersResponse> resp = callAPI(cfg.Username, cfg.Password, cfg.ClientID);
  if (!resp) return std::unexpected(resp.error());
  std::vector<std::string> nodes = getNpcServerList(&*resp);
  // The last primary node that worked stands in when the answer lists none.
  if (nodes.empty() && !hasControlCharacter(base::trim(cfg.Server))) base::appendUniqueServer(nodes, cfg.Server);
  if (nodes.empty()) return base::fail("API 未返回可用节点");

  std::string_view key = base::trim(resp->VerifyKey);
  if (key.empty()) key = base::trim(cfg.VerifyKey);
  if (key.empty()) key = base::trim(cfg.ClientID);
  if (key.empty()) return base::fail("缺少客户端连接密钥");
  ServerList list;
  list.names = nodeNames(*resp, nodes);
  list.nodes = std::move(nodes);
  list.key = std::string(key);
  list.response = std::move(*resp);
  return list;
}

std::string responseClientID(const SmartDnsServersResponse* resp) {
  if (resp == nullptr) return {};
  const Value& id = resp->ClientID;
  switch (id.type) {
    case Value::Type::integer:
      return id.i < 0 ? std::string() : std::to_string(id.i);
    case Value::Type::uinteger:  // beyond the signed 64-bit range
      return {};
    case Value::Type::floating: {
      double whole = std::trunc(id.d);
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (!(whole >= 0 && whole < 9223372036854775808.0)) return {};
      return std::to_string(static_cast<std::int64_t>(whole));
    }
    case Value::Type::string:
      return std::string(base::trim(id.s));
    default:
      return {};
  }
}

const page::ClientInfo* findClient(const SmartDnsServersResponse& resp, std::string_view clientID) {
  const std::string_view id = base::trim(clientID);
  if (id.empty()) return nullptr;
  for (const std::vector<page::ClientInfo>* list : {&resp.Clients, &resp.Info}) {
    for (const page::ClientInfo& c : *list) {
      if (std::to_string(c.ClientID()) == id) return &c;
    }
  }
  return nullptr;
}

namespace {

ConnectFlag flagOf(const Value& v) {
  switch (v.type) {
    case Value::Type::boolean:
      return v.b ? ConnectFlag::connected : ConnectFlag::notConnected;
    case Value::Type::integer:
    case Value::Type::uinteger:
    case Value::Type::floating:
      if (v.d == 1) return ConnectFlag::connected;
      if (v.d == 0) return ConnectFlag::notConnected;
      return ConnectFlag::unknown;
    case Value::Type::string: {
      const std::string word = base::toLower(base::trim(v.s));
      if (word == "1" || word == "true" || word == "yes") return ConnectFlag::connected;
      if (word.empty() || word == "0" || word == "false" || word == "no") return ConnectFlag::notConnected;
      return ConnectFlag::unknown;
    }
    default:
      return ConnectFlag::unknown;
  }
}

}  // namespace

ConnectFlag connectFlag(const page::ClientInfo& client) {
  // A null is no value: the reader leaves it as absent.
  return flagOf(client.IsConnect.type != Value::Type::null ? client.IsConnect : client.IsConnectLower);
}

std::string_view connectFlagToken(ConnectFlag flag) {
  switch (flag) {
    case ConnectFlag::connected:
      return "connected";
    case ConnectFlag::notConnected:
      return "not-connected";
    case ConnectFlag::unknown:
      break;
  }
  return "unknown";
}

}  // namespace service
