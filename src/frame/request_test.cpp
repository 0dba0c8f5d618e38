#include "frame/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/cgi.h"
#include "runtime/paths.h"
#include "state/config.h"
#include "temp_dir.h"

namespace frame {
namespace {

// What the stand-in actions and contributions saw, in order.
std::vector<std::string>* g_calls = nullptr;

void record(std::string what) { g_calls->push_back(std::move(what)); }

void actionStop(const Form& form, const state::Config& cfg, PageData& page) {
  record("stop client_id=" + form.get("client_id") + " user=" + cfg.Username +
         " page.Config matches=" + (page.Config == cfg ? "yes" : "no"));
  page.Message = "已停止";
  page.MessageType = "error";
  page.Config.Username = "changed in the page only";
  state::Config saved = cfg;
  saved.Username = "saved by the action";
  EXPECT_TRUE(state::saveConfig(saved));
}
void actionDiagnose(const Form&, const state::Config&, PageData&) { record("diagnose"); }

void contributeFirst(PageData& page) {
  record("first: user=" + page.Config.Username + " message=" + page.Message + " title=" + page.Title +
         " version=" + page.Version);
}
void contributeSecond(PageData&) { record("second"); }

constexpr ActionEntry kActions[] = {{"stop", actionStop}, {"diagnose", actionDiagnose}};
constexpr ContributionFn kContributions[] = {contributeFirst, contributeSecond};

class RequestCycle : public ::testing::Test {
 protected:
  RequestCycle() {
    Paths p;
    p.installDir = dir_.file("install");
    p.varDir = dir_.file("install/var");
    p.configFile = dir_.file("install/conf/config.json");
    p.logFile = dir_.file("install/var/npc.log");
    p.pidFile = dir_.file("install/var/npc.pid");
    p.pidDir = dir_.file("install/var/npc_pids");
    p.npcPath = dir_.file("install/bin/npc");
    p.serviceScript = dir_.file("install/scripts/service");
    setPathsForTest(p);
    g_calls = &calls_;
  }
  ~RequestCycle() override {
    g_calls = nullptr;
    setPathsForTest({});
  }

  Response serve(const CgiRequest& req) {
    Response resp;
    serveRequest(resp, req, kActions, kContributions);
    return resp;
  }

  testutil::TempDir dir_;
  std::vector<std::string> calls_;
};

CgiRequest get(std::string query) {
  CgiRequest req;
  req.method = "GET";
  req.query = std::move(query);
  return req;
}

CgiRequest post(std::string body, std::string query) {
  CgiRequest req;
  req.method = "POST";
  req.contentType = "application/x-www-form-urlencoded";
  req.body = std::move(body);
  req.query = std::move(query);
  return req;
}

TEST_F(RequestCycle, DispatchesOnTheTrimmedActionExactly) {
  struct Case {
    const char* name;
    CgiRequest req;
    const char* ran;  // "" for none
  };
  const Case cases[] = {
      {"no form at all", get(""), ""},
      {"empty action", get("action="), ""},
      {"exact name", get("action=stop"), "stop"},
      {"blanks around the name", get("action=+%20stop%09+"), "stop"},
      {"ideographic space is white space too", get("action=%E3%80%80stop"), "stop"},
      {"capital letter", get("action=Stop"), ""},
      {"unknown name", get("action=reboot"), ""},
      {"body wins over query", post("action=stop", "action=diagnose"), "stop"},
      {"query when the body has no action", post("x=1", "action=diagnose"), "diagnose"},
      {"first value wins", get("action=diagnose&action=stop"), "diagnose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    Response resp = serve(c.req);
    EXPECT_EQ(resp.status, 200);
    ASSERT_GE(calls_.size(), 2u);
    std::string ran = calls_.size() == 3 ? calls_[0].substr(0, calls_[0].find(' ')) : "";
    EXPECT_EQ(ran, c.ran);
  }
}

TEST_F(RequestCycle, RunsTheActionThenReloadsAndContributesInOrder) {
  state::Config stored;
  stored.Username = "stored user";
  ASSERT_TRUE(state::saveConfig(stored));
  Response resp = serve(post("action=stop&client_id=15", "client_id=99"));
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0], "stop client_id=15 user=stored user page.Config matches=yes");
  // The action's message survives; the page shows what is stored now, not
  // what the action wrote into page.Config.
  EXPECT_EQ(calls_[1], "first: user=saved by the action message=已停止 title=Quorvelan version=7.5");
  EXPECT_EQ(calls_[2], "second");
  EXPECT_EQ(resp.status, 200);
  const std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "text/html; charset=utf-8"},
                                                                 {"Cache-Control", "no-store"}};
  EXPECT_EQ(resp.headers, want);
  EXPECT_FALSE(resp.body.empty());
}

TEST_F(RequestCycle, UnparseableFormIsABadRequest) {
  CgiRequest tooLarge = post("", "action=stop");
  tooLarge.bodyTooLarge = true;
  CgiRequest badType = post("action=stop", "");
  badType.contentType = "application/x-www-form-urlencoded; charset";
  const CgiRequest cases[] = {get("action=stop&x=%zz"), get("action=stop;x=1"), post("action=%", ""), tooLarge,
                              badType};
  for (const CgiRequest& req : cases) {
    SCOPED_TRACE(req.query + " / " + req.body);
    calls_.clear();
    Response resp = serve(req);
    EXPECT_EQ(formatResponse(resp),
              "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n请求参数错误\n");
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(testutil::exists(dir_.file("install/var/npc.log")));
  }
}

}  // namespace
}  // namespace frame
