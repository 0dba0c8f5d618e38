#include "tunnel/client_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tunnel {
namespace {

// The real client's lines as it writes them: a time, a coloured level, its
// source line, two blanks, the text.
std::string real(char level, const std::string& site, const std::string& text) {
  const char* colour = level == 'I' ? "34" : level == 'W' ? "33" : "31";
  return std::string("2026/12/31 23:06:00.550 \x1b[1;") + colour + "m[" + level + "]\x1b[0m [" + site + "]  " + text;
}

const std::string kRetry = "The connection server failed and will be reconnected in five seconds, error ";

TEST(ReadClientLine, TheRealClientsLinesAndOthers) {
  struct Case {
    std::string raw;
    char level;
    std::string text;
    LineEvent event;
    Cause cause;
  };
  using E = LineEvent;
  using C = Cause;
  const Case cases[] = {
      // The real client, as observed.
      {real('I', "npc.go:231", "the version of client is 0.26.10, the core version of client is 0.26.0"), 'I',
       "the version of client is 0.26.10, the core version of client is 0.26.0", E::started, C::none},
      {real('I', "client.go:72", "Successful connection with server 127.0.0.1:24024"), 'I',
       "Successful connection with server 127.0.0.1:24024", E::connected, C::none},
      // (sic) the server ended the session.
      {real('W', "client.go:165", "accpet error,the conn has closed"), 'W', "accpet error,the conn has closed",
       E::failed, C::closedByServer},
      {real('E', "client.go:92",
            "Accept server data error read tcp 127.0.0.1:43882->127.0.0.1:24124: use of closed network connection, "
            "end this service"),
       'E', "read tcp 127.0.0.1:43882->127.0.0.1:24124: use of closed network connection", E::failed,
       C::closedByServer},
      {real('I', "npc.go:236", "Client closed! It will be reconnected in five seconds"), 'I',
       "Client closed! It will be reconnected in five seconds", E::failed, C::closedByServer},
      {real('E', "client.go:63", kRetry + "dial tcp 127.0.0.1:24124: connect: connection refused"), 'E',
       "dial tcp 127.0.0.1:24124: connect: connection refused", E::failed, C::connectionRefused},
      {real('E', "client.go:63", kRetry + "Validation key badkey incorrect"), 'E', "Validation key badkey incorrect",
       E::failed, C::keyRefused},
      {real('E', "client.go:63", kRetry + "read tcp 127.0.0.1:60124->127.0.0.1:24124: i/o timeout"), 'E',
       "read tcp 127.0.0.1:60124->127.0.0.1:24124: i/o timeout", E::failed, C::timedOut},
      {"2026/12/31 23:06:05 mux: ping time out, checktime 61 threshold 60", 0,
       "mux: ping time out, checktime 61 threshold 60", E::failed, C::timedOut},
      {"2026/12/31 23:17:59 mux: read session unpack from connection err EOF", 0,
       "mux: read session unpack from connection err EOF", E::failed, C::closedByServer},
      {"2026/12/31 23:17:59 close mux", 0, "close mux", E::none, C::none},
      {real('W', "npc.go:201", "stop..."), 'W', "stop...", E::none, C::none},
      {real('E', "client.go:58",
            "The client does not match the server version. The current core version of the client is 0.26.0"),
       'E', "The client does not match the server version. The current core version of the client is 0.26.0",
       E::failed, C::versionMismatch},
      {real('E', "client.go:63", "Error data from server, and will be reconnected in five seconds"), 'E',
       "Error data from server, and will be reconnected in five seconds", E::failed, C::other},
      // Causes as Go's network library words them.
      {real('E', "client.go:63", kRetry + "dial tcp: lookup relay.invalid on 127.0.0.1:53: no such host"), 'E',
       "dial tcp: lookup relay.invalid on 127.0.0.1:53: no such host", E::failed, C::nameNotFound},
      {real('E', "client.go:63", kRetry + "dial tcp: lookup relay on 127.0.0.1:53: server misbehaving"), 'E',
       "dial tcp: lookup relay on 127.0.0.1:53: server misbehaving", E::failed, C::nameNotFound},
      {real('E', "client.go:63", kRetry + "dial tcp: lookup relay on 127.0.0.1:53: read udp: i/o timeout"), 'E',
       "dial tcp: lookup relay on 127.0.0.1:53: read udp: i/o timeout", E::failed, C::nameNotFound},
      {"[E] lookup relay: Temporary failure in name resolution", 'E',
       "lookup relay: Temporary failure in name resolution", E::failed, C::nameNotFound},
      {real('E', "client.go:63", kRetry + "dial tcp 10.0.0.5:8024: connect: network is unreachable"), 'E',
       "dial tcp 10.0.0.5:8024: connect: network is unreachable", E::failed, C::unreachable},
      {"[E] dial tcp 10.0.0.5:8024: connect: no route to host", 'E', "dial tcp 10.0.0.5:8024: connect: no route to host",
       E::failed, C::unreachable},
      {"[E] dial tcp 127.0.0.1:1: connect: connection timed out", 'E', "dial tcp 127.0.0.1:1: connect: connection timed out",
       E::failed, C::timedOut},
      {"[E] context deadline exceeded", 'E', "context deadline exceeded", E::failed, C::timedOut},
      {"[E] read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer", 'E',
       "read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer", E::failed, C::closedByServer},
      {real('E', "client.go:63", kRetry + "EOF"), 'E', "EOF", E::failed, C::closedByServer},
      // The key itself never decides the cause.
      {real('E', "client.go:63", kRetry + "Validation key EOF-timed-out incorrect"), 'E',
       "Validation key EOF-timed-out incorrect", E::failed, C::keyRefused},
      // The stand-in client's wording, other level spellings, no level.
      {"2024/03/05 07:08:09.123 [E] node 127.0.0.1:9 refused the client: verify key incorrect, exiting", 'E',
       "node 127.0.0.1:9 refused the client: verify key incorrect, exiting", E::failed, C::keyRefused},
      {"2024/03/05 07:08:09.123 [W] connect to node 127.0.0.1:9 failed: Connection refused (attempt 1)", 'W',
       "connect to node 127.0.0.1:9 failed: Connection refused (attempt 1)", E::none, C::connectionRefused},
      {"[2024-03-05 07:08:09] [ERROR] something broke", 'E', "something broke", E::failed, C::other},
      {"[warning] [conn.go:9] disk low", 'W', "disk low", E::none, C::none},
      {"[INFO] ok", 'I', "ok", E::none, C::none},
      {"[D] flood line 1", 'I', "flood line 1", E::none, C::none},
      {"[X] connection refused", 0, "[X] connection refused", E::none, C::connectionRefused},
      {"[client.go:63] [E] call-site first\r\n", 'E', "call-site first", E::failed, C::other},
      {"[E] [E] twice", 'E', "[E] twice", E::failed, C::other},
      {"", 0, "", E::none, C::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const ClientLine got = readClientLine(c.raw);
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.event, c.event);
    EXPECT_EQ(got.cause, c.cause);
  }
  EXPECT_EQ(readClientLine(real('I', "npc.go:231", "x")).time, "2026-12-31 23:06:00");
  EXPECT_EQ(readClientLine("[I] x").time, "");
}

TEST(StripEscapes, RemovesWholeSequencesAndNothingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\x1b[1;31m[E]\x1b[0m done", "[E] done"},
      {"a\x1b[2Kb\x1b[?25lc", "abc"},                       // other CSI, private parameters
      {"x\x1b]0;title\ay", "xy"},                            // OSC ended by BEL
      {"x\x1b]8;;http://e/\x1b\\link\x1b]8;;\x1b\\y", "xlinky"},  // OSC ended by ST
      {"a\x1bPq#0;1\x1b\\b", "ab"},                          // DCS
      {"a\x1b" "cb\x1b" "7c", "abc"},                        // two-byte sequences
      {"a\x1b(Bb", "ab"},                                    // a character set
      {"a\x1b[31", "a"},                                     // unfinished at the end
      {"a\x1b]0;no end", "a"},
      {"a\x1b", "a"},
      {"a\x1b\x01" "b", "a\x01" "b"},  // an ESC that starts nothing goes alone
      {"plain [I] text \xe4\xb8\xad", "plain [I] text \xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripEscapes(c.in), c.want);
  }
}

TEST(CleanClientLine, KeepsEveryWordButEscapesAndCallSite) {
  struct Case {
    std::string raw;
    std::string time;
    std::string text;
  };
  const Case cases[] = {
      {real('E', "client.go:63", kRetry + "Validation key k incorrect"), "2026-12-31 23:06:00",
       "[E] " + kRetry + "Validation key k incorrect"},
      {"2026/12/31 23:06:05 mux: ping time out, checktime 61 threshold 60", "2026-12-31 23:06:05",
       "mux: ping time out, checktime 61 threshold 60"},
      {"[W] <b>bold</b>\x1b[0m\r", "", "[W] <b>bold</b>"},
      {"[client.go:63]  no level", "", "no level"},
      {"[I]   spacing kept without a call-site", "", "[I]   spacing kept without a call-site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const TimedLine got = cleanClientLine(c.raw);
    EXPECT_EQ(got.time, c.time);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(LatestEvent, TheLastLineThatSaysSomething) {
  std::vector<ClientLine> lines;
  EXPECT_EQ(latestEvent(lines), nullptr);
  for (const std::string& raw : {real('I', "npc.go:231", "the version of client is 0.26.10"),
                                 real('I', "client.go:72", "Successful connection with server 127.0.0.1:1"),
                                 std::string("2026/12/31 23:17:59 close mux"), real('W', "npc.go:201", "stop...")}) {
    lines.push_back(readClientLine(raw));
  }
  ASSERT_NE(latestEvent(lines), nullptr);
  EXPECT_EQ(latestEvent(lines), &lines[1]);
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(latestEvent(lines), nullptr);
}

TEST(CauseSentence, OneDistinctSentenceForEachNamedCause) {
  EXPECT_EQ(causeSentence(Cause::keyRefused), "连接密钥被拒绝");
  EXPECT_EQ(causeSentence(Cause::none), "");
  EXPECT_EQ(causeSentence(Cause::other), "");
  std::set<std::string_view> seen;
  for (Cause c : {Cause::connectionRefused, Cause::timedOut, Cause::nameNotFound, Cause::keyRefused,
                  Cause::versionMismatch, Cause::closedByServer, Cause::unreachable}) {
    EXPECT_FALSE(causeSentence(c).empty());
    EXPECT_TRUE(seen.insert(causeSentence(c)).second) << causeSentence(c);
  }
}

TEST(SplitTime, RecognisesTheCommonLeadingTimes) {
  struct Case {
    const char* in;
    const char* time;
    const char* text;
  };
  const Case cases[] = {
      {"[2024-03-05 07:08:09] npc line started: a:1", "2024-03-05 07:08:09", "npc line started: a:1"},
      {"2024/03/05 07:08:09.123 [I] connected", "2024-03-05 07:08:09", "[I] connected"},
      {"2024-03-05T07:08:09 warn x", "2024-03-05 07:08:09", "warn x"},
      {"2024-03-05 07:08:09", "2024-03-05 07:08:09", ""},
      {"[2024-03-05 07:08:09 missing bracket", "", "[2024-03-05 07:08:09 missing bracket"},
      {"2024-03/05 07:08:09 mixed", "", "2024-03/05 07:08:09 mixed"},
      {"2024-03-05 07:08:09x glued", "", "2024-03-05 07:08:09x glued"},
      {"[E] no time", "", "[E] no time"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const TimedLine got = splitTime(c.in);
    EXPECT_EQ(got.time, c.time);
    EXPECT_EQ(got.text, c.text);
  }
}

}  // namespace
}  // namespace tunnel
