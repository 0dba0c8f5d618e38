// A service answer as large as the transport reads (4 MiB) costs a page view
// bounded memory and a page of bounded size, whatever its entries are. The
// peak is taken by /usr/bin/time, a small launcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "service/test_server.h"
#include "cgi_process.h"

namespace {

using testutil::CgiAnswer;

// Entries until the answer reaches the transport's 4 MiB cap; the tail of
// the document is then cut off, so the answer must close early enough.
std::string answerWith(const std::string& listKey, const std::function<std::string(int)>& entry) {
  std::string body = R"({"status":1,"msg":"ok","verify_key":"k","primary":"127.0.0.1:1",")" + listKey + R"(":[)";
  const std::size_t limit = (4u << 20) - 64;
  for (int i = 1; body.size() < limit; ++i) {
    if (i > 1) body += ',';
    body += entry(i);
  }
  body += "]}";
  return body;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class AnswerSizeProcess : public testutil::CgiProcessTest {};

TEST_F(AnswerSizeProcess, AHugeAnswerCostsBoundedMemoryAndPage) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and quarantine say nothing of the
  // program's own peak; the bound is for the real build.
  GTEST_SKIP() << "memory bound measured without the sanitizer";
#endif
  struct Case {
    const char* name;
    std::string answer;
    std::size_t options;  // sub-clients the page offers
    bool cutLogged;
  };
  const Case cases[] = {
      // About 300,000 minimal sub-clients.
      {"minimal sub-clients", answerWith("clients", [](int i) { return R"({"Id":)" + std::to_string(i) + "}"; }), 1000,
       true},
      // All dropped by the merge: an id of 0 is no sub-client.
      {"info entries of id 0",
       answerWith("info", [](int) { return R"({"Id":0,"Remark":"r","ExpireTime":"2030-01-01"})"; }), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.answer.size(), 4u << 20);
    service::testing::TestServer service(service::testing::answerAll(200, c.answer));
    setEnv("QUORVELAN_API_BASES", service.base());
    std::remove(logFile().c_str());
    testutil::CgiCall login;
    login.method = "POST";
    login.contentType = "application/x-www-form-urlencoded";
    login.body = "action=login&username=u&password=p&remember_password=1";
    const std::string peakFile = dir().file("peak-" + std::to_string(&c - cases));
    login.launcher = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    const CgiAnswer a = run(login);
    EXPECT_EQ(a.status, 200);
    // The sub-clients' list only (none on a refused login's page): the page
    // has other lists of choices.
    const std::size_t list = a.body.find("id=\"clientSelect\"");
    const std::string clients =
        list == std::string::npos ? std::string() : a.body.substr(list, a.body.find("</select>", list) - list);
    EXPECT_EQ(count(clients, "<option"), c.options);
    EXPECT_LT(a.body.size(), 1u << 20);
    // A generous bound that only catches a blow-up: reading the answer into
    // records used to take hundreds of megabytes.
    // Under user-mode emulation the peak is the emulator's, translated code
    // and all.
    const long peakKiB = std::atol(testutil::readFile(peakFile).c_str());
    EXPECT_GT(peakKiB, 0);
    if (!testutil::underEmulation()) {
      EXPECT_LT(peakKiB, 64 * 1024) << "peak " << peakKiB << " KiB";
    }
    EXPECT_EQ(readLog().find("sub-client list cut to the first 1000") != std::string::npos, c.cutLogged)
        << readLog();
  }
}

}  // namespace
