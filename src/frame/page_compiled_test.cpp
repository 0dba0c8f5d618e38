// The page template is translated into C++ at build time; the template
// engine stays only here, to hold the translation to the engine's own
// rendering byte for byte: over the page in each of its states, over a
// template with a variable in every kind of place, and escape by escape.
#include <ctemplate/template.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/escape.h"
#include "frame/page_assets.h"
#include "frame/render.h"
#include "frame/page_template.h"
#include "frame/template_dict.h"
#include "temp_dir.h"

namespace frame {

// Declared by hand and outside the unnamed namespace below, so that it has external linkage and
// links to the translated template; declared inside, it would name a different function with no
// definition.
void expandContextsTemplate(const TemplateDict& dict, std::string& out);  // testdata/contexts.tpl

namespace {

// Mirrors our dictionary into the engine's, so that both renderers work from the same values.
// Parent values are not copied down into the children: finding them from inside a section is left
// to the engine's own lookup.
void copyInto(const TemplateDict& from, ctemplate::TemplateDictionary& to) {
  for (const auto& [name, value] : from.values()) to.SetValue(name, value);
  for (const auto& [name, children] : from.sections()) {
    // One AddSectionDictionary call per child, so a section with three children repeats three
    // times in the engine as well. The recursion carries nested sections over in the same way.
    for (const auto& child : children) copyInto(*child, *to.AddSectionDictionary(name));
  }
}

// The engine's rendering of the template text with the same values.
std::string engineRendering(std::string_view text, const TemplateDict& dict,
                            ctemplate::Strip strip = ctemplate::STRIP_BLANK_LINES) {
  // StringToTemplate hands over ownership and gives null for text it cannot parse. EXPECT does not
  // stop the function, and ASSERT cannot be used where a value is returned, so the null check
  // after it is what prevents a null dereference below.
  std::unique_ptr<ctemplate::Template> parsed(ctemplate::Template::StringToTemplate(std::string(text), strip));
  EXPECT_TRUE(parsed) << "the engine cannot parse the template";
  if (!parsed) return {};
  ctemplate::TemplateDictionary engineDict("test");
  copyInto(dict, engineDict);
  std::string out;
  EXPECT_TRUE(parsed->Expand(&out, &engineDict));
  return out;
}

// On a difference, where it starts: a whole page in a failure message helps nobody.
::testing::AssertionResult sameBytes(const std::string& ours, const std::string& engine) {
  if (ours == engine) return ::testing::AssertionSuccess();
  // Counts the bytes both strings share from the start. When one is a prefix of the other, this
  // stops at the shorter size, which is still a valid start for substr.
  std::size_t at = 0;
  while (at < ours.size() && at < engine.size() && ours[at] == engine[at]) ++at;
  // Up to 60 bytes before the difference are shown as context: a difference at byte 100 prints
  // from 40, one at byte 20 from 0. The test comes first because the unsigned subtraction would
  // wrap round below 60.
  const std::size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure() << "first difference at byte " << at << " (sizes " << ours.size() << " and "
                                       << engine.size() << ")\n translated: ..." << ours.substr(from, 160)
                                       << "\n engine:     ..." << engine.substr(from, 160);
}

// The page with its stylesheet and scripts put back inline where the
// translator took them from; empty when a reference is missing.
std::string withAssetsInline(std::string page) {
  // Each asset is found by its own name, so the order of the table does not matter. An empty
  // return makes the caller's comparison with the engine's page fail.
  for (const PageAsset& asset : pageAssets()) {
    const std::string ref = "?asset=" + std::string(asset.name);
    if (asset.fetchDest == "style") {
      const std::size_t link = page.find("<link rel=\"stylesheet\" href=\"");
      const std::size_t end = page.find(ref + "\">", link);
      if (link == std::string::npos || end == std::string::npos) return {};
      // The replaced range runs from the start of the link tag to the end of the reference, plus 2
      // for the quote and bracket that close the tag.
      page.replace(link, end + ref.size() + 2 - link, "<style>\n" + std::string(asset.body) + "</style>");
      continue;
    }
    const std::size_t nonce = page.find(ref + "\" nonce=\"");
    // Searches backwards from the reference, so that it picks the tag holding this asset and not
    // an earlier script. If the reference was not found, the check below rejects the result
    // whatever this returns.
    const std::size_t script = page.rfind("<script src=\"", nonce);
    const std::size_t end = page.find("\"></script>", nonce);
    if (nonce == std::string::npos || script == std::string::npos || end == std::string::npos) return {};
    // 9 is the length of the text from the quote closing src to the quote opening the nonce value.
    // The nonce is taken from our own page as already escaped, so its escaping is compared with
    // the engine's too.
    const std::size_t value = nonce + ref.size() + 9;
    // 11 is the length of the closing quote and bracket with the end tag. The new text is built in
    // full before replace changes the page, so reading the nonce out of the same string works.
    page.replace(script, end + 11 - script,
                 "<script nonce=\"" + page.substr(value, end - value) + "\">\n" + std::string(asset.body) + "</script>");
  }
  return page;
}

// Values picked to reach the branches of the escapes: URL schemes in mixed case and URLs without
// one, control characters, quotes and backslashes, U+2028 and U+2029 (line ends in JavaScript)
// beside their neighbour U+2027, cut-off UTF-8, and texts that are or only resemble numbers and
// literals. These are C strings, so none can hold a NUL.
const char* const kHostile[] = {
    "",
    "plain",
    "<script>alert(\"x\")</script> & 'quoted'",
    "javascript:alert(1)",
    "JavaScript:alert(1)",
    "data:text/html,<b>",
    "http://",
    "https://example.test/a?b=c&d=e#f",
    "HTTPS://EXAMPLE.TEST/",
    "ftp://files.test/x",
    "/relative/path:with/colon?x=1",
    "rel:ative",
    "//other.host/x",
    "line\nbreak\r\ttab\vvertical\fform\bback",
    "back\\slash = \"both\" 'quotes'",
    "\xE2\x80\xA8sep\xE2\x80\xA9 \xE2\x80\xA7",
    "中文 ✅ 🌐 ß",
    "\xff\xfe broken \xE2\x80 utf-8 \xC3",
    "12", "-1.5e3", "0x1F", "0xZZ", "true", "false", "1;alert(1)", "NaN",
    "red; background:url(javascript:x)",
    "a b_c.d,e!f#g%h-i(j)k*l/m~n:o=p+q",
};

// Takes each escape alone: appendEscaped on one side, a template of a single variable with the
// matching modifier on the other. Stripping is off, so the engine leaves the template text as it
// is.
TEST(CompiledTemplateTest, EveryEscapeMatchesTheEngine) {
  struct Case {
    const char* modifier;
    Escape escape;
  };
  // Pairs the engine's modifier spelling with our Escape value. The table is kept by hand, so a
  // new escape is not compared here until it has a row.
  const Case cases[] = {
      {"none", Escape::none},           {"h", Escape::html},
      {"p", Escape::pre},               {"H=attribute", Escape::attribute},
      {"U=html", Escape::urlHtml},      {"U=javascript", Escape::urlJavascript},
      {"u", Escape::urlQuery},          {"j", Escape::javascript},
      {"J=number", Escape::jsNumber},   {"c", Escape::css},
  };
  std::vector<std::string> values(std::begin(kHostile), std::end(kHostile));
  // The length 8 counts the NUL; built from the literal alone, the string would end after "nul".
  values.emplace_back("nul\0byte", 8);
  std::string everyByte;
  // Bytes 1 to 255 in one string; zero is covered by the value above. The counter is an int
  // because an unsigned char would wrap from 255 to 0 and the loop would not end.
  for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
  values.push_back(everyByte);
  for (const Case& c : cases) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(c.modifier) + " of \"" + value + "\"");
      TemplateDict dict;
      dict.SetValue("V", value);
      std::string ours;
      appendEscaped(ours, value, {c.escape});
      EXPECT_TRUE(sameBytes(ours, engineRendering(std::string("{{V:") + c.modifier + "}}", dict,
                                                  ctemplate::DO_NOT_STRIP)));
    }
  }
  // A chain applies its escapes in order.
  std::string ours;
  // The order shows in the result: JavaScript first turns the quote into a backslash escape that
  // HTML leaves alone, while HTML first would give an entity whose ampersand JavaScript then
  // escapes.
  appendEscaped(ours, "a<b>\"c\"", {Escape::javascript, Escape::html});
  TemplateDict dict;
  dict.SetValue("V", "a<b>\"c\"");
  EXPECT_TRUE(sameBytes(ours, engineRendering("{{V:j:h}}", dict, ctemplate::DO_NOT_STRIP)));
}

// Reads in binary so that line ends stay as they are. A file that cannot be opened gives an empty
// string, not an error, and the callers below count on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A variable in every kind of place (text, quoted and unquoted attributes,
// URLs, script strings and numbers, style, a handler), nested sections and
// names found in a parent: the translation escapes each as the engine does.
TEST(CompiledTemplateTest, EveryContextMatchesTheEngine) {
  const std::string text = readFile(QUORVELAN_SOURCE_DIR "/src/frame/testdata/contexts.tpl");
  // A wrong path would read as empty text, so stop here instead of comparing against an empty
  // template.
  ASSERT_FALSE(text.empty());
  for (std::string_view value : kHostile) {
    SCOPED_TRACE(std::string("value \"") + std::string(value) + "\"");
    TemplateDict dict;
    // One value fills all these names at once, so each pass puts it in every place they stand for.
    for (const char* name : {"LANG", "TITLE", "COLOR", "NONCE", "JS_TEXT", "JS_NUMBER", "JS_URL", "UNQUOTED",
                             "SINGLE", "LINK", "QUERY", "TEXT", "TRUSTED"}) {
      dict.SetValue(name, value);
    }
    // The three rows differ on purpose: row 0 is plain, row 1 shows a nested section, and row 2
    // sets its own TITLE. Rows 0 and 1 have no TITLE, so a use of it there has to be found in the
    // parent.
    for (int i = 0; i < 3; ++i) {
      TemplateDict* row = dict.AddSectionDictionary("ROW");
      row->SetValue("ROW_ID", std::to_string(i));
      row->SetValue("ROW_TEXT", value);
      if (i == 1) row->ShowSection("ROW_MARK");
      if (i == 2) row->SetValue("TITLE", "own title");
    }
    dict.ShowSection("OUTER");
    std::string ours;
    expandContextsTemplate(dict, ours);
    EXPECT_TRUE(sameBytes(ours, engineRendering(text, dict)));
  }
}

// The smallest page state. It is returned by value, so each fixture changes its own copy and none
// affects another.
page::PageData basePage() {
  page::PageData page;
  page.Title = "Quorvelan";
  page.Version = "7.5";
  page.Status = "未连接";
  page.DisconnectTime = "-";
  page.ReportTime = "-";
  return page;
}

page::ClientInfo client(std::int64_t id, std::string remark) {
  page::ClientInfo c;
  c.ID = id;
  c.Remark = std::move(remark);
  return c;
}

// The page in each of its states, with ordinary and hostile values.
TEST(CompiledTemplateTest, ThePageMatchesTheEngine) {
  // The name only labels failures; page and context are the two inputs handed to both renderings.
  struct Fixture {
    const char* name;
    page::PageData page;
    RenderContext context;
  };
  std::vector<Fixture> fixtures;
  fixtures.push_back({"logged out", basePage(), {"nonce+/=", "/cgi/ThirdParty/quorvelan/index.cgi/"}});
  {
    page::PageData p = basePage();
    p.Message = "账号或密码错误，请重新输入";
    p.MessageType = "error";
    p.LoginTransition = true;
    p.Config.Username = "<alice>";
    p.Config.RememberPassword = true;
    p.Config.AutoStart = true;
    p.RefusedLogin = {true, "bob\" <x>", false, true};
    fixtures.push_back({"refused login", p, {"n0nce", "/index.cgi", true}});
  }
  {
    page::PageData p = basePage();
    p.Config.Username = "alice";
    p.Config.ClientID = "15";
    p.Config.AutoDaemon = true;
    p.Connected = true;
    p.Status = "已连接";
    p.Clients = {client(15, "书房"), client(16, "<b>\"客厅\"</b>"), client(0, "")};
    // A copy, so the fields set next change the selected client alone and the entry in the list
    // keeps its defaults.
    p.SelectedClient = p.Clients[0];
    p.SelectedClient.ExpireTime = "2030-01-01 00:00:00";
    p.SelectedClient.HostHost = "a.example:8080";
    p.SelectedClient.HTTPS = "https://b.example";
    p.ExpireWarning = "今天到期";
    p.ExpireWarningLevel = "soon";
    // The links differ in which strings are filled. The second leaves out the last one, which
    // aggregate initialization then sets to its default.
    p.NodeLinks = {{"node1.example:8024", "up", "", "华东 1"},
                   {"node2.example:8024", "connecting", "dial tcp: i/o timeout"},
                   {"[::1]:1", "down", ""}};
    p.Network.PrivateIPs = {"192.168.1.2", "10.0.0.2"};
    p.Network.IPv6Addresses = {"2001:db8::1"};
    p.Network.PublicIP = "203.0.113.5";
    p.Network.NATType = "Full Cone";
    p.Network.P2PSupported = true;
    p.ConnectStartUnix = 1700000000;
    p.ConnectDuration = "1天 2小时 3分钟 4秒";
    p.DisconnectTime = "2024-03-05 07:08:09";
    p.ReportTime = "2024-03-05 07:08:10";
    p.AdHTML = "<p>公告 <a href=\"https://x.example\">link</a></p>";
    p.Message = "连接成功";
    p.ReconnectNote = "登录被拒绝";
    // One passing and one failing check, the first with empty trailing strings and the second with
    // markup and quotes in its last.
    p.Diagnostics = {{"NPC 程序", true, "文件存在且可执行", "", ""},
                     {"127.0.0.1:8024", false, "refused", "3 ms", "检查防火墙 <与> \"端口\""}};
    p.DiagnosticVerdict = "发现 1 项异常：127.0.0.1:8024";
    p.DiagnosticText = "【网络自检】发现 1 项异常\n异常  <b>&'\"\n\t  提示：x\r\n";
    p.LinkTone = "some";
    p.LinkToneNote = "1/3 个节点在线";
    fixtures.push_back({"connected, everything shown", p, {"abc", "/cgi/ThirdParty/quorvelan/index.cgi/", true}});
  }
  {
    page::PageData p = basePage();
    // Most values from here on would end the attribute or element around them if written raw.
    // Others test odd input: spaces round a number, a lone newline, bytes that are not UTF-8, and
    // a tab and newline in the title.
    p.Config.Username = "\" onmouseover=\"x";
    p.Config.ClientID = " 7 ";
    p.Status = "</span><script>x()</script>";
    p.SelectedClient.ExpireTimeLower = "\n";
    p.NodeLinks = {{"'><img src=x>", "up\" x=\"", "<b>reason</b> & \"more\"", "\"><script>x()</script>"}};
    p.Network.NATType = "\xff\xfe";
    p.Title = "a\tb\nc";
    fixtures.push_back({"stored client, hostile values", p, {"\"><script>", "javascript:alert(1)//"}});
  }
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    TemplateDict dict;
    // The dictionary feeds only the engine's side here; renderPage is given the page data itself.
    // The comparison therefore also holds renderPage to the values that fillPageDictionary sets.
    fillPageDictionary(dict, f.page, f.context);
    std::string ours;
    renderPage(ours, f.page, f.context);
    // The stylesheet and script moved out of the page lose nothing: put
    // back, they are the page as the template has it.
    EXPECT_TRUE(sameBytes(withAssetsInline(ours), engineRendering(pageTemplateText(), dict)));
  }
}

// The translator refuses what it cannot translate exactly, naming it,
// instead of writing a page that differs from the engine's.
TEST(CompiledTemplateTest, TranslatorRefusesWhatItDoesNotSupport) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // Each message is a fragment that must appear in what the translator prints, so rewording an
  // error there has to keep it or change it here as well.
  const Case cases[] = {
      {"include", "{{%AUTOESCAPE context=\"HTML\"}}<p>{{>OTHER}}</p>", "unsupported template construct"},
      {"separator section", "{{#ROW}}{{X}}{{#ROW_separator}},{{/ROW_separator}}{{/ROW}}", "separator"},
      {"unknown escape", "{{X:x-custom}}", "not supported"},
      {"dump marker in text", "<p>|<--</p>", "|<--"},
      {"unparsable", "{{#OPEN}}never closed", "cannot parse"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.path() + "/t.tpl";
    const std::string out = dir.path() + "/t.cpp";
    const std::string err = dir.path() + "/err.txt";
    // The temporary stream closes at the end of this statement, so the template is fully on disk
    // before the translator starts.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << c.text;
    std::remove(out.c_str());
    // The single quotes let the shell accept paths with spaces, though not paths that hold a
    // single quote. Errors go to a file so that their text can be checked.
    const std::string command =
        std::string("'") + QUORVELAN_PAGE_COMPILER + "' '" + in + "' '" + out + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    // WEXITSTATUS has a meaning only after a normal exit, so this is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    // A nonzero status could also come from the shell failing to start the program; the message
    // shows that the template was refused, and for the expected reason.
    EXPECT_NE(readFile(err).find(c.message), std::string::npos) << readFile(err);
    // Passes both when no file was written and when an empty one was, as readFile gives the same
    // for either.
    EXPECT_TRUE(readFile(out).empty());
  }
}

// Split out, the stylesheet and the scripts are named after their own
// bytes: a change in them gives a new name, a change elsewhere in the page
// none, and what a cached part cannot hold stops the build.
TEST(CompiledTemplateTest, TranslatorNamesTheMovedPartsByTheirBytes) {
  testutil::TempDir dir;
  // Runs the translator with two more arguments than the test above and returns the generated
  // code, or an empty string on any failure. The error text is filled in either way when asked
  // for.
  const auto translate = [&](const std::string& text, std::string* err = nullptr) {
    const std::string in = dir.path() + "/t.tpl";
    const std::string out = dir.path() + "/t.cpp";
    const std::string errFile = dir.path() + "/err.txt";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << text;
    // The paths are reused by each call. Without this, a run that wrote nothing yet exited with 0
    // would return the code of the call before.
    std::remove(out.c_str());
    const std::string command = std::string("'") + QUORVELAN_PAGE_COMPILER + "' '" + in + "' '" + out +
                                "' expandT tAssets 2>'" + errFile + "'";
    const int status = std::system(command.c_str());
    if (err != nullptr) *err = readFile(errFile);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? readFile(out) : std::string();
  };
  const auto names = [](const std::string& code) {
    std::vector<std::string> out;
    // Collects the names in the order of the generated table. Adding 2 skips the brace and the
    // quote: for {"app.1f.css" at position 0 the name starts at 2, the closing quote is at 12, and
    // 12 - 0 - 2 gives its 10 characters.
    for (std::size_t at = code.find("{\"app."); at != std::string::npos; at = code.find("{\"app.", at + 1)) {
      out.push_back(code.substr(at + 2, code.find('"', at + 2) - at - 2));
    }
    return out;
  };
  // Only the stylesheet, the markup and the main script vary. The early script is fixed, so its
  // name, third in the table, has to stay the same in each comparison below.
  const auto page = [](const std::string& css, const std::string& markup, const std::string& js) {
    return "{{%AUTOESCAPE context=\"HTML\"}}<html><head><script nonce=\"{{SCRIPT_NONCE}}\">\nearly();\n</script>\n"
           "<style>\n" + css + "</style>\n</head><body>" + markup + "\n<script nonce=\"{{SCRIPT_NONCE}}\">\n" + js +
           "</script>\n</body></html>\n";
  };
  const std::vector<std::string> base = names(translate(page("p{}\n", "<p>{{X}}</p>", "run();\n")));
  // Must stop the test on failure, since the entries are indexed next; a failed translation gives
  // no names at all.
  ASSERT_EQ(base.size(), 3u);
  EXPECT_TRUE(base[0].starts_with("app.") && base[0].ends_with(".css")) << base[0];
  EXPECT_TRUE(base[1].starts_with("app.") && base[1].ends_with(".js")) << base[1];
  EXPECT_TRUE(base[2].starts_with("app.") && base[2].ends_with(".js") && base[2] != base[1]) << base[2];
  // Both the variable and the text of the markup change here, and neither belongs to a moved part.
  EXPECT_EQ(names(translate(page("p{}\n", "<p>{{Y}} other</p>", "run();\n"))), base);
  // A comment is not part of what the browser gets.
  EXPECT_EQ(names(translate(page("p{}\n{{! why }}\n", "<p>{{X}}</p>", "run();\n"))), base);
  // Only the stylesheet differs from the base page, so only the first name may change.
  const std::vector<std::string> css = names(translate(page("q{}\n", "<p>{{X}}</p>", "run();\n")));
  ASSERT_EQ(css.size(), 3u);
  EXPECT_NE(css[0], base[0]);
  EXPECT_EQ(css[1], base[1]);
  EXPECT_EQ(css[2], base[2]);
  // The same for the main script, which is second in the table although it comes last in the page.
  const std::vector<std::string> js = names(translate(page("p{}\n", "<p>{{X}}</p>", "walk();\n")));
  ASSERT_EQ(js.size(), 3u);
  EXPECT_EQ(js[0], base[0]);
  EXPECT_NE(js[1], base[1]);
  EXPECT_EQ(js[2], base[2]);
  // Without a script before the stylesheet, two parts.
  EXPECT_EQ(names(translate("<style>\np{}\n</style>\n<script nonce=\"{{SCRIPT_NONCE}}\">\nrun();\n</script>\n")).size(),
            2u);

  // Each text breaks one rule of the split. No stylesheet and two stylesheets share a message, as
  // both break the rule of exactly one.
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } refused[] = {
      {"variable in the stylesheet", page("p{color:{{C}}}\n", "", "run();\n"), "holds a variable"},
      {"section in the script", page("p{}\n", "", "{{#S}}run();{{/S}}\n"), "holds a variable or a section"},
      {"no stylesheet", "<p>x</p>\n<script nonce=\"{{SCRIPT_NONCE}}\">\nrun();\n</script>\n", "one <style>"},
      {"two stylesheets", page("p{}\n", "<style>\nq{}\n</style>", "run();\n"), "one <style>"},
      {"no script after it", "<style>\np{}\n</style>\n", "script must follow"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string err;
    // An empty result stands for any failure, so the message check after it is needed to tell this
    // refusal from another.
    EXPECT_TRUE(translate(c.text, &err).empty());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace frame
