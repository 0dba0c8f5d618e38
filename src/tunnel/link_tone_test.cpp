#include "tunnel/link_tone.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

TEST(LinkTone, FollowsHowManyNodesAreUpWhileAClientRuns) {
  using Links = std::vector<page::NodeLinkInfo>;
  const Links allUp = {{"a:1", "up", ""}, {"b:2", "up", ""}};
  const Links oneUp = {{"a:1", "connecting", ""}, {"b:2", "up", ""}};
  const Links noneUp = {{"a:1", "connecting", ""}, {"b:2", "down", ""}};
  struct Case {
    const char* name;
    bool connected;
    Links links;
    std::string reason;
    std::string tone;
    std::string note;
  } cases[] = {
      {"all up", true, allUp, "", "all", ""},
      {"one of two up", true, oneUp, "refused", "some", "部分节点在线"},
      {"none up", true, noneUp, "", "none", "节点均未连上"},
      {"none up, the first node's reason", true, noneUp, "  dial tcp: connection refused\n", "none",
       "节点均未连上：dial tcp: connection refused"},
      {"a blank reason adds nothing", true, noneUp, " \t", "none", "节点均未连上"},
      // The badge itself says so already, or there is nothing to weigh.
      {"no client runs", false, noneUp, "", "", ""},
      {"no rows", true, {}, "", "", ""},
  };
  for (const Case& c : cases) {
    LinkTone t = linkTone(c.connected, c.links, c.reason);
    EXPECT_EQ(t.tone, c.tone) << c.name;
    EXPECT_EQ(t.note, c.note) << c.name;
  }
}

// The page's line names the first row's reason, the one the owner reads
// first.
TEST(LinkTone, PageLineTakesTheFirstRowsReason) {
  page::PageData page;
  page.Connected = true;
  page.Status = "已连接";
  page.NodeLinks = {{"a:1", "connecting", "dial tcp a:1: connection refused"}, {"b:2", "down", "other"}};
  fillLinkTone(page);
  EXPECT_EQ(page.LinkTone, "none");
  EXPECT_EQ(page.LinkToneNote, "节点均未连上：dial tcp a:1: connection refused");
  page.NodeLinks[1].Link = "up";
  fillLinkTone(page);
  EXPECT_EQ(page.LinkTone, "some");
  EXPECT_EQ(page.LinkToneNote, "部分节点在线");
}

}  // namespace
}  // namespace tunnel
