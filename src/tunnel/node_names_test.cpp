#include "tunnel/node_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "runtime/paths.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "tunnel/start.h"

namespace tunnel {
namespace {

class NodeNamesFile : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(runtime::paths().varDir); }
  std::string file() const { return runtime::paths().varDir + "/npc_node_names"; }

  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
};

TEST_F(NodeNamesFile, KeepsTheNamedNodesAndFindsThemAsThePidFilesDo) {
  recordNodeNames({" 10.0.0.5:8024 ", "b.example:1", "C.example:1"}, {"华东 1", "", " 华南 "});
  const NodeNames names = recordedNodeNames();
  EXPECT_EQ(names, (NodeNames{{"10.0.0.5:8024", "华东 1"}, {"C.example:1", "华南"}}));
  struct Case {
    const char* node;
    const char* name;
  };
  const Case cases[] = {
      {"10.0.0.5:8024", "华东 1"},
      {" 10.0.0.5:8024\t", "华东 1"},
      {"C.example:1", "华南"},
      {"C_example_1", "华南"},  // one pid file, one client, one name
      {"b.example:1", ""},
      {"10.0.0.5:8025", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(nodeNameOf(names, c.node), c.name);
  }
  // Nodes without a name leave no file behind.
  recordNodeNames({"10.0.0.5:8024"}, {""});
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(recordedNodeNames().empty());
}

// What the service sends and what the file holds are both read by the rule
// the page shows a name by: no control character, at most 32 characters;
// and the file stays bounded whatever the list.
TEST_F(NodeNamesFile, NamesAreSanitizedWrittenAndRead) {
  const std::string long40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "节";
    return s;
  }();
  const std::string long32 = long40.substr(0, 32 * 3);
  struct Case {
    const char* name;
    std::string node;
    std::string given;
    NodeNames want;
  };
  const Case cases[] = {
      {"line feed", "a:1", "华东\n[2024-01-01 00:00:00] 伪造", {}},
      {"tab", "a:1", "华\t东", {}},
      {"delete", "a:1", "华东\x7f", {}},
      {"address with a control character", "a\x01:1", "华东", {}},
      {"address past a host name", std::string(300, 'a') + ":1", "华东", {}},
      {"cut to 32 characters", "a:1", long40, {{"a:1", long32}}},
      {"invalid byte", "a:1", "x\xff", {{"a:1", "x\xEF\xBF\xBD"}}},
      {"blank after the cut", "a:1", std::string(31, 'x') + "  y", {{"a:1", std::string(31, 'x')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordNodeNames({c.node}, {c.given});
    EXPECT_EQ(recordedNodeNames(), c.want);
    // The same read from a file written by anyone but the start (where a
    // line feed only ends the line).
    if (c.given.find('\n') != std::string::npos) continue;
    ASSERT_TRUE(base::writeFile(file(), c.node + "\t" + c.given + "\n", 0640));
    EXPECT_EQ(recordedNodeNames(), c.want);
  }
  ASSERT_TRUE(base::writeFile(file(), "no tab here\n\t名字\na:1\t\nb:1\t名字", 0640));
  EXPECT_EQ(recordedNodeNames(), (NodeNames{{"b:1", "名字"}}));

  std::vector<std::string> nodes;
  for (int i = 0; i < 100; ++i) nodes.push_back("10.0.0." + std::to_string(i) + ":1");
  recordNodeNames(nodes, std::vector<std::string>(nodes.size(), long40));
  const NodeNames kept = recordedNodeNames();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back().first, "10.0.0.63:1");
  EXPECT_LT(std::filesystem::file_size(file()), 32u * 1024);
}

// The names belong to the record of the nodes and to the account: the
// owner's stop and the account switch remove them, an application stop
// keeps them for the next start.
TEST_F(NodeNamesFile, GoWithTheRecordOfTheNodes) {
  struct Case {
    const char* name;
    void (*clear)();
    bool kept;
  };
  const Case cases[] = {
      {"account switch", [] { (void)tunnel::clearAccountFiles(); }, false},
      {"stop", stopAllClientsLocked, false},
      {"application stop", stopAllClientsKeepingRecord, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordNodeNames({"a:1"}, {"华东 1"});
    c.clear();
    EXPECT_EQ(std::filesystem::exists(file()), c.kept);
  }
}

}  // namespace
}  // namespace tunnel
