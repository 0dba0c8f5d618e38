/*
 * Checks the text helpers on literal UTF-8, with bytes spelled as hex escapes where the character
 * is invisible or invalid. The time test changes the process-wide TZ variable and puts it back
 * before it ends.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, TrimRemovesUnicodeSpaceOnly) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},         // ideographic space, NBSP
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},           // line/paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},               // invalid bytes are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.want);
  }
}

TEST(Text, CaseMappingAndFolding) {
  EXPECT_EQ(toLower("Invalid PASSWORD"), "invalid password");
  EXPECT_EQ(toLower("ÄÖÜ"), "äöü");
  EXPECT_EQ(toUpper("éa"), "ÉA");
  EXPECT_EQ(toUpper("ß"), "ß");  // no simple upper-case mapping
  EXPECT_EQ(toLower("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(equalFold("Relay-A:8024", "relay-a:8024"));
  EXPECT_TRUE(equalFold("ÄBC", "äbc"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_FALSE(equalFold("a.b", "a-b"));
}

TEST(Text, AppendUniqueServer) {
  std::vector<std::string> list;
  // The first spelling stays, trimmed; the second differs only in case and the third is blank, so
  // neither is added.
  appendUniqueServer(list, " Edge-1:8024 ");
  appendUniqueServer(list, "edge-1:8024");
  appendUniqueServer(list, "   ");
  appendUniqueServer(list, "10.0.0.5:8024");
  EXPECT_EQ(list, (std::vector<std::string>{"Edge-1:8024", "10.0.0.5:8024"}));
}

TEST(Text, LocalTimeText) {
  const char* old = getenv("TZ");
  // Copied because setenv() may invalidate the pointer from getenv().
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // localtime_r() need not reread TZ by itself, so each change is followed by tzset().
  tzset();
  // EXPECT, unlike ASSERT, carries on after a failure, so TZ is still restored.
  EXPECT_EQ(localTimeText(0), "1970-01-01 08:00:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace base
