#include "service/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/api.h"
#include "service/test_server.h"
#include "runtime/paths.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace service {
namespace {

using base::ErrorKind;
using testing::RawPort;
using testing::TestServer;
using testing::answerAll;

class LoginCall : public ::testing::Test {
 protected:
  void SetUp() override { testing::bypassProxies(); }
  void TearDown() override { runtime::setAPIBasesForTest({}); }
};

constexpr char kFullAnswer[] = R"({
  "status": 1, "msg": "ok", "ad": "<b>公告</b>", "client_id": 101, "count": 2,
  "mode": "smart", "refresh_interval": 300, "verify_key": "vk-1", "primary": "n1.example:8024",
  "servers": [
    {"addr": "n1.example:8024", "domain": "n1", "line_id": 3, "link_port": 8024, "pool_type": "vip",
     "primary": true, "remark": "主", "server_id": 9, "server_ip": "10.0.0.1"},
    null,
    {"addr": "n2.example:8024"}
  ],
  "clients": [
    {"Id": 101, "Remark": "家庭 NAS", "ExpireTime": "2027-12-31 23:59:59",
     "HostHost": "http://a.example", "Https": "https://a.example", "IsConnect": true},
    {"ID": 102, "REMARK": "upper", "HTTPS": "https://b.example", "id": 5, "is_connect": "yes"}
  ],
  "info": [{"id": 103, "remark": "lower", "expire_time": "2028-01-01", "host_host": "h", "https": "s"}],
  "unknown": {"anything": [1, 2]}
})";

TEST(ParseSmartDnsServersResponse, WithoutNodesKeepsAllButTheNodeList) {
  base::Result<SmartDnsServersResponse> all = parseSmartDnsServersResponse(kFullAnswer);
  base::Result<SmartDnsServersResponse> view = parseSmartDnsServersResponse(kFullAnswer, AnswerParts::withoutNodes);
  ASSERT_TRUE(all);
  ASSERT_TRUE(view);
  EXPECT_FALSE(all->Servers.empty());
  EXPECT_TRUE(view->Servers.empty());
  EXPECT_EQ(view->Primary, all->Primary);
  EXPECT_EQ(view->VerifyKey, all->VerifyKey);
  EXPECT_EQ(view->Ad, all->Ad);
  ASSERT_EQ(view->Clients.size(), all->Clients.size());
  for (std::size_t i = 0; i < all->Clients.size(); ++i) EXPECT_EQ(view->Clients[i].ClientID(), all->Clients[i].ClientID());
  EXPECT_EQ(view->Info.size(), all->Info.size());
}

TEST(ParseSmartDnsServersResponse, ReadsEveryField) {
  base::Result<SmartDnsServersResponse> got = parseSmartDnsServersResponse(kFullAnswer);
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  const SmartDnsServersResponse& r = *got;
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Msg, "ok");
  EXPECT_EQ(r.Ad, "<b>公告</b>");
  EXPECT_EQ(r.ClientID.type, base::json::Value::Type::integer);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.Mode, "smart");
  EXPECT_EQ(r.RefreshInterval, 300);
  EXPECT_EQ(r.VerifyKey, "vk-1");
  EXPECT_EQ(r.Primary, "n1.example:8024");

  ASSERT_EQ(r.Servers.size(), 3u);
  const SmartDnsServerEndpoint& s = r.Servers[0];
  EXPECT_EQ(s.Addr, "n1.example:8024");
  EXPECT_EQ(s.Domain, "n1");
  EXPECT_EQ(s.LineID, 3);
  EXPECT_EQ(s.LinkPort, 8024);
  EXPECT_EQ(s.PoolType, "vip");
  EXPECT_TRUE(s.Primary);
  EXPECT_EQ(s.Remark, "主");
  EXPECT_EQ(s.ServerID, 9);
  EXPECT_EQ(s.ServerIP, "10.0.0.1");
  EXPECT_EQ(r.Servers[1].Addr, "");  // null entry: zero record
  EXPECT_EQ(r.Servers[2].Addr, "n2.example:8024");

  ASSERT_EQ(r.Clients.size(), 2u);
  const page::ClientInfo& a = r.Clients[0];
  EXPECT_EQ(a.ID, 101);
  EXPECT_EQ(a.Remark, "家庭 NAS");
  EXPECT_EQ(a.ExpireTime, "2027-12-31 23:59:59");
  EXPECT_EQ(a.HostHost, "http://a.example");
  EXPECT_EQ(a.HTTPS, "https://a.example");
  EXPECT_EQ(a.IsConnect.type, base::json::Value::Type::boolean);
  // Keys in another case go to the first field equal ignoring case.
  const page::ClientInfo& b = r.Clients[1];
  EXPECT_EQ(b.ID, 102);
  EXPECT_EQ(b.IDLower, 5);
  EXPECT_EQ(b.Remark, "upper");
  EXPECT_EQ(b.RemarkLower, "");
  EXPECT_EQ(b.HTTPS, "https://b.example");
  EXPECT_EQ(b.IsConnectLower.s, "yes");

  ASSERT_EQ(r.Info.size(), 1u);
  EXPECT_EQ(r.Info[0].IDLower, 103);
  EXPECT_EQ(r.Info[0].RemarkLower, "lower");
  EXPECT_EQ(r.Info[0].ExpireTimeLower, "2028-01-01");
  EXPECT_EQ(r.Info[0].HostHostLower, "h");
  EXPECT_EQ(r.Info[0].HTTPSLower, "s");
}

TEST(ParseSmartDnsServersResponse, RejectsWrongTypesAnywhere) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string unreadable[] = {
      "",
      "not json",
      R"({"status":1,"msg":"ok")",
      R"({"status":1} {"status":1})",
      "[]",
      R"("status")",
      R"({"status":"1"})",
      R"({"status":1.0})",
      R"({"status":1e0})",
      R"({"msg":0})",
      R"({"count":"2"})",
      R"({"refresh_interval":1.5})",
      R"({"mode":false})",
      R"({"primary":["a:1"]})",
      R"({"servers":{"addr":"a:1"}})",
      R"({"servers":[{"addr":1}]})",
      R"({"servers":[{"line_id":"3"}]})",
      R"({"servers":[{"primary":"true"}]})",
      R"({"servers":[["a:1"]]})",
      R"({"servers":["a:1"]})",
      R"({"clients":[{"Id":"5"}]})",
      R"({"clients":[{"id":5.5}]})",
      R"({"clients":[{"Remark":7}]})",
      R"({"clients":[[{"Id":1}]]})",
      R"({"info":{"Id":1}})",
      R"({"info":[{"https":true}]})",
      R"({"status":99999999999999999999})",
      deep,
  };
  for (const std::string& body : unreadable) {
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_FALSE(parseSmartDnsServersResponse(body));
    // A reader that drops the node list still checks it.
    EXPECT_FALSE(parseSmartDnsServersResponse(body, AnswerParts::withoutNodes));
  }
  // Fields of any type, nulls and unknown keys are no reason to refuse.
  EXPECT_TRUE(parseSmartDnsServersResponse(
      R"({"client_id":{"x":[1]},"clients":[{"IsConnect":[1],"is_connect":{}}],"status":null,"x":"y"})"));
}

TEST_F(LoginCall, SendsTheLoginParameters) {
  TestServer server(answerAll(200, R"({"status":1})"));
  runtime::setAPIBasesForTest({server.base()});
  struct Case {
    const char* username;
    const char* password;
    const char* clientID;
    const char* target;
  };
  const Case cases[] = {
      {"  demo ", " p w ", " 12 ",
       "/api/smartdnsclientservers?client_id=12&client_name=raDU+Vedaze&client_type=fnos&client_version=7.5"
       "&password=+p+w+&platform=fnOS%2FLinux&username=demo"},
      {"用户", "", " \t",
       "/api/smartdnsclientservers?client_name=raDU+Vedaze&client_type=fnos&client_version=7.5"
       "&password=&platform=fnOS%2FLinux&username=%E7%94%A8%E6%88%B7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    ASSERT_TRUE(callAPI(c.username, c.password, c.clientID));
  }
  std::vector<testing::Received> rx = server.received();
  ASSERT_EQ(rx.size(), std::size(cases));
  for (std::size_t i = 0; i < rx.size(); ++i) {
    EXPECT_EQ(rx[i].method, "GET");
    EXPECT_EQ(rx[i].target, cases[i].target);
    EXPECT_EQ(rx[i].userAgent, "quorvelan-fnos/7.5");
  }
}

// Every outcome of the login call and what the user reads of it.
TEST_F(LoginCall, ClassifiesEveryOutcome) {
  enum class Want { ok, connection, credential, response };
  struct Case {
    const char* name;
    int status;  // 0: no base reachable
    std::string body;
    Want want;
    const char* userText;
    const char* field;
  };
  const char* kUnreadable = "服务器返回数据异常，请稍后重试";
  const char* kNetwork = "网络连接失败，请检查网络和 DNS 后重试";
  const char* kCredential = "账号或密码错误，请重新输入";
  const Case cases[] = {
      {"unreachable", 0, "", Want::connection, kNetwork, ""},
      {"non-2xx", 502, R"({"status":1})", Want::connection, kNetwork, ""},
      {"403 without marker", 403, R"({"msg":"blocked region"})", Want::connection, kNetwork, ""},
      {"401 refusal", 401, R"({"msg":"Invalid Password"})", Want::credential, kCredential, "Invalid Password"},
      {"empty body", 200, "", Want::response, kUnreadable, kUnreadable},
      {"not JSON", 200, "<html>", Want::response, kUnreadable, kUnreadable},
      {"truncated", 200, R"({"status":1,"msg":"o)", Want::response, kUnreadable, kUnreadable},
      {"status as text", 200, R"({"status":"1"})", Want::response, kUnreadable, kUnreadable},
      {"Id as text", 200, R"({"status":1,"clients":[{"Id":"7"}]})", Want::response, kUnreadable, kUnreadable},
      {"unused field wrong", 200, R"({"status":1,"servers":[{"server_ip":1}]})", Want::response, kUnreadable,
       kUnreadable},
      {"marker", 200, R"({"status":0,"msg":"密码错误"})", Want::credential, kCredential, "密码错误"},
      {"exactly 登录失败", 200, R"({"status":0,"msg":"登录失败"})", Want::credential, kCredential, "登录失败"},
      {"English mixed case", 200, R"({"status":0,"msg":" Error: Invalid Username "})", Want::credential,
       kCredential, " Error: Invalid Username "},
      {"blank msg", 200, R"({"status":0,"msg":" \u3000 "})", Want::credential, kCredential, ""},
      {"no msg", 200, R"({"status":-1})", Want::credential, kCredential, ""},
      {"other msg", 200, R"({"status":2,"msg":"  账户已到期 "})", Want::response, "登录失败：账户已到期",
       "登录失败：账户已到期"},
      {"status 1 with marker", 200, R"({"status":1,"msg":"密码错误"})", Want::ok, "", ""},
      {"status 1 without msg", 200, R"({"status":1})", Want::ok, "", ""},
  };
  RawPort refused(RawPort::Mode::refuse);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestServer> server;
    if (c.status == 0) {
      runtime::setAPIBasesForTest({refused.base()});
    } else {
      server.emplace(answerAll(c.status, c.body));
      runtime::setAPIBasesForTest({server->base()});
    }
    base::Result<SmartDnsServersResponse> got = callAPI("demo", "demo123", "");
    if (c.want == Want::ok) {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      EXPECT_EQ(got->Status, 1);
      continue;
    }
    ASSERT_FALSE(got);
    const base::Error& err = got.error();
    const ErrorKind kinds[] = {ErrorKind::text, ErrorKind::apiConnection, ErrorKind::apiCredential,
                               ErrorKind::apiResponse};
    EXPECT_EQ(err.kind(), kinds[static_cast<int>(c.want)]);
    EXPECT_EQ(friendlyLoginError(&err), c.userText);
    EXPECT_EQ(err.text(), c.userText);
    EXPECT_EQ(err.field(), c.field);
  }
}

TEST(FriendlyLoginError, FirstClassInTheChainDecides) {
  auto wrap = [](base::Error inner) {
    return base::Error(base::ErrorKind::text, "外层", "", std::make_shared<const base::Error>(std::move(inner)));
  };
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    const char* want;
  };
  const Case cases[] = {
      {"none", std::nullopt, ""},
      {"plain", base::Error("磁盘已满"), "登录失败，请稍后重试"},
      {"credential wrapped", wrap(apiCredentialError("x")), "账号或密码错误，请重新输入"},
      {"credential beats connection", apiConnectionError(apiCredentialError("")), "账号或密码错误，请重新输入"},
      {"connection wrapped", wrap(apiConnectionError(base::Error("timeout"))),
       "网络连接失败，请检查网络和 DNS 后重试"},
      {"connection beats response", apiConnectionError(apiResponseError("登录失败：x")),
       "网络连接失败，请检查网络和 DNS 后重试"},
      {"response message", wrap(apiResponseError("登录失败：已停用")), "登录失败：已停用"},
      {"response message untrimmed", apiResponseError(" 维护中 "), " 维护中 "},
      {"response blank", wrap(apiResponseError(" ")), "服务器响应异常，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(friendlyLoginError(c.err ? &*c.err : nullptr), c.want);
  }
}

TEST(GetNpcServerList, PrimaryFirstEachNodeOnce) {
  EXPECT_TRUE(getNpcServerList(nullptr).empty());

  struct Case {
    const char* name;
    std::string primary;
    std::vector<std::string> servers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"primary equal to an entry but for case", "Node.Example:8024",
       {"b.example:1", "node.example:8024", "  B.EXAMPLE:1 ", "", " "},
       {"Node.Example:8024", "b.example:1"}},
      {"primary trimmed", "  p:1\t", {"p:1"}, {"p:1"}},
      {"no primary", "", {" x:1", "y:2"}, {"x:1", "y:2"}},
      {"nothing", " ", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartDnsServersResponse resp;
    resp.Primary = c.primary;
    for (const std::string& addr : c.servers) {
      SmartDnsServerEndpoint server;
      server.Addr = addr;
      resp.Servers.push_back(server);
    }
    EXPECT_EQ(getNpcServerList(&resp), c.want);
  }
}

// Addresses with control characters go (one log line each); past 64 nodes
// the rest go (one log line); duplicates ignoring case are found by a set,
// so a list of tens of thousands costs no quadratic scan.
TEST(GetNpcServerList, DropsControlCharactersAndStopsAt64) {
  testutil::TempDir dir;
  testutil::ScopedPaths paths(testutil::pathsUnder(dir));

  SmartDnsServersResponse resp;
  resp.Primary = std::string("evil:1\n[2024-01-01 00:00:00] tunnel reconnected");
  auto add = [&resp](std::string addr) {
    SmartDnsServerEndpoint server;
    server.Addr = std::move(addr);
    resp.Servers.push_back(server);
  };
  for (std::string addr : {std::string("a:1\x7f"), std::string("b:1\0x", 5), std::string("ok:1")}) add(addr);
  for (int i = 0; i < 40000; ++i) add("N" + std::to_string(i) + ":1");
  for (int i = 0; i < 100; ++i) add("n" + std::to_string(i) + ":1");

  std::vector<std::string> nodes = getNpcServerList(&resp);
  ASSERT_EQ(nodes.size(), 64u);
  EXPECT_EQ(nodes[0], "ok:1");
  EXPECT_EQ(nodes[1], "N0:1");
  EXPECT_EQ(nodes[63], "N62:1");

  std::string log = testutil::readFile(runtime::paths().logFile);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_NE(log.find("dropped: evil:1\\n[2024-01-01 00:00:00] tunnel reconnected\n"), std::string::npos) << log;
  EXPECT_NE(log.find("node list cut to the first 64 nodes; 39937 more dropped\n"), std::string::npos) << log;
}

// A node's name is the remark of its entry in the answer, matched by address
// as the node list dedupes them, the primary included.
TEST(NodeNames, RemarksOfTheListedNodes) {
  SmartDnsServersResponse resp;
  resp.Primary = "P:1";
  const std::pair<const char*, const char*> servers[] = {
      {"p:1", " 华东 1 "}, {"P:1", "later"}, {"q:2", ""}, {" q:2 ", "华南"}, {"r:3", "坏\n名字"}, {"s:4", "\t"},
  };
  for (auto [addr, remark] : servers) {
    SmartDnsServerEndpoint server;
    server.Addr = addr;
    server.Remark = remark;
    resp.Servers.push_back(server);
  }
  const std::vector<std::string> nodes = getNpcServerList(&resp);
  ASSERT_EQ(nodes, (std::vector<std::string>{"P:1", "q:2", "r:3", "s:4"}));
  EXPECT_EQ(nodeNames(resp, nodes), (std::vector<std::string>{"华东 1", "华南", "", ""}));
  EXPECT_EQ(nodeNames(resp, {"t:5"}), (std::vector<std::string>{""}));
}

TEST_F(LoginCall, FetchSmartDnsServerList) {
  struct Case {
    const char* name;
    std::string body;
    state::Config cfg;
    std::vector<std::string> nodes;
    const char* key;
    const char* error;  // nullptr: success
  };
  auto config = [](std::string server, std::string verifyKey, std::string clientID) {
    state::Config cfg;
    cfg.Username = "demo";
    cfg.Password = "demo123";
    cfg.Server = std::move(server);
    cfg.VerifyKey = std::move(verifyKey);
    cfg.ClientID = std::move(clientID);
    return cfg;
  };
  const Case cases[] = {
      {"answer's nodes and key",
       R"({"status":1,"primary":"p:1","servers":[{"addr":"P:1"},{"addr":"q:2"}],"verify_key":" vk "})",
       config("stored:9", "stored-key", "5"), {"p:1", "q:2"}, "vk", nullptr},
      {"stored server as fallback", R"({"status":1,"primary":" ","servers":[],"verify_key":"vk"})",
       config("  stored:9 ", "", ""), {"stored:9"}, "vk", nullptr},
      {"no nodes anywhere", R"({"status":1,"verify_key":"vk"})", config(" ", "k", "5"), {}, "",
       "API 未返回可用节点"},
      {"stored key", R"({"status":1,"primary":"p:1","verify_key":"  "})", config("", " k2 ", "5"), {"p:1"}, "k2",
       nullptr},
      {"client id as key", R"({"status":1,"primary":"p:1"})", config("", "", " 123 "), {"p:1"}, "123", nullptr},
      {"no key anywhere", R"({"status":1,"primary":"p:1"})", config("", " ", ""), {}, "", "缺少客户端连接密钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(answerAll(200, c.body));
    runtime::setAPIBasesForTest({server.base()});
    base::Result<ServerList> got = fetchSmartDnsServerList(c.cfg);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      EXPECT_EQ(got->nodes, c.nodes);
      EXPECT_EQ(got->names, std::vector<std::string>(c.nodes.size()));  // no remarks here
      EXPECT_EQ(got->key, c.key);
      EXPECT_EQ(got->response.Status, 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(got.error().kind(), ErrorKind::text);
      EXPECT_EQ(got.error().cause(), nullptr);
    }
  }

  // A refused login comes back as it is.
  TestServer refusing(answerAll(200, R"({"status":0,"msg":"密码错误","primary":"p:1","verify_key":"vk"})"));
  runtime::setAPIBasesForTest({refusing.base()});
  base::Result<ServerList> got = fetchSmartDnsServerList(config("s:1", "k", "5"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::apiCredential);
}

TEST(ResponseClientID, NumbersTextsAndOtherTypes) {
  EXPECT_EQ(responseClientID(nullptr), "");
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"client_id":1234})", "1234"},
      {R"({"client_id":12.9})", "12"},
      {R"({"client_id":0.4})", "0"},
      {R"({"client_id":0})", "0"},
      {R"({"client_id":-7})", ""},
      {R"({"client_id":-7.5})", ""},
      {R"({"client_id":1e3})", "1000"},
      {R"({"client_id":9223372036854775807})", "9223372036854775807"},
      {R"({"client_id":9223372036854775808})", ""},
      {R"({"client_id":1e19})", ""},
      {R"({"client_id":" 88 "})", "88"},
      {R"({"client_id":""})", ""},
      {R"({"client_id":true})", ""},
      {R"({"client_id":{"id":5}})", ""},
      {R"({"client_id":[5]})", ""},
      {R"({"client_id":null})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<SmartDnsServersResponse> resp = parseSmartDnsServersResponse(c.body);
    ASSERT_TRUE(resp) << ::testing::PrintToString(resp.error());
    EXPECT_EQ(responseClientID(&*resp), c.want);
  }
}

// The flag as the service has been seen to write it, and what it must not
// be taken for: read from a whole answer, as the page and the supervisor
// read it.
TEST(ConnectFlag, EverySpellingOfTheSelectedSubClient) {
  using F = ConnectFlag;
  struct Case {
    const char* entry;  // the members of sub-client 7 besides its id
    F want;
  };
  const Case cases[] = {
      {R"("IsConnect":true)", F::connected},
      {R"("IsConnect":1)", F::connected},
      {R"("IsConnect":1.0)", F::connected},
      {R"("IsConnect":"1")", F::connected},
      {R"("IsConnect":"TRUE")", F::connected},
      {R"("IsConnect":" Yes ")", F::connected},
      {R"("is_connect":"yes")", F::connected},
      {R"("IsConnect":false)", F::notConnected},
      {R"("IsConnect":0)", F::notConnected},
      {R"("IsConnect":"0")", F::notConnected},
      {R"("IsConnect":"False")", F::notConnected},
      {R"("IsConnect":"no")", F::notConnected},
      {R"("IsConnect":"")", F::notConnected},
      {R"("is_connect":0)", F::notConnected},
      // The exact spelling wins over the lower-case one; a null is absent.
      {R"("IsConnect":0,"is_connect":1)", F::notConnected},
      {R"("IsConnect":null,"is_connect":true)", F::connected},
      {R"("ISCONNECT":1)", F::connected},
      {R"("IsConnect":[1],"is_connect":1)", F::unknown},
      {R"("IsConnect":2)", F::unknown},
      {R"("IsConnect":-1)", F::unknown},
      {R"("IsConnect":"online")", F::unknown},
      {R"("IsConnect":{})", F::unknown},
      {R"("IsConnect":null)", F::unknown},
      {R"("Remark":"x")", F::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string body =
        std::string(R"({"status":1,"clients":[{"Id":3,"IsConnect":true},{"Id":7,)") + c.entry + "}]}";
    base::Result<SmartDnsServersResponse> resp = parseSmartDnsServersResponse(body);
    ASSERT_TRUE(resp) << ::testing::PrintToString(resp.error());
    const page::ClientInfo* client = findClient(*resp, " 7 ");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ClientID(), 7);
    EXPECT_EQ(connectFlag(*client), c.want);
  }
  // The selected entry may come in info only; one the answer lacks is none.
  base::Result<SmartDnsServersResponse> resp =
      parseSmartDnsServersResponse(R"({"status":1,"clients":[{"Id":3}],"info":[{"id":9,"is_connect":1}]})");
  ASSERT_TRUE(resp);
  ASSERT_NE(findClient(*resp, "9"), nullptr);
  EXPECT_EQ(connectFlag(*findClient(*resp, "9")), F::connected);
  EXPECT_EQ(findClient(*resp, "4"), nullptr);
  EXPECT_EQ(findClient(*resp, ""), nullptr);
}

}  // namespace
}  // namespace service
