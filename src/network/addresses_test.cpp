/*
 * Checks the address code from the bytes upwards: parsing and writing, the class tests, the
 * interface name filter, the IPv6 scoring and then the whole scan. Most tests are tables whose
 * rows are labelled through SCOPED_TRACE, so a failure names its row. The scan tests build
 * interface lists by hand through the helpers ip, mask and ifaces, which makes them independent of
 * the host. The last two tests do ask the system, and use only its loopback address.
 */
#include "network/addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace network {
namespace {

// The expectation is not fatal: a mistyped literal marks the test as failed, and the test carries
// on with an address of length 0.
IPAddr ip(const char* text) {
  std::optional<IPAddr> a = parseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr{});
}

// A mask of `bits` leading ones, `len` bytes long.
IPAddr mask(int bits, std::uint8_t len) {
  IPAddr m;
  m.len = len;
  // Bit i lands in byte i / 8, counted from the top bit, so mask(20, 4) is ff ff f0 00. The number
  // of bits must not exceed eight times len, or ones end up outside the mask's length.
  for (int i = 0; i < bits; ++i) m.b[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

// Each row goes through parseIP and back through ipText, so it pins down both how the text is read
// and the one form in which it is written.
TEST(IPText, ParsesAndWritesTheCanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      // IPv4-mapped addresses are IPv4 everywhere, their text included.
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"0:0:0:0:0:ffff:0:0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},   // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::0abc:00ff:fe00:1", "fe80::abc:ff:fe00:1"},
      // Only the mapped form is dotted; these are plain IPv6.
      {"::1.2.3.4", "::102:304"},
      {"::1:0", "::1:0"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IPAddr> a = parseIP(c.in);
    // Fatal because the value is dereferenced next; the rows after a failing one are then not run.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(ipText(*a), c.want);
  }
}

// The rows are near misses: too few or too many parts, a byte over 255, a leading zero,
// surrounding blanks, a prefix length, a zone, brackets. The parser must refuse them whole instead
// of reading the valid part.
TEST(IPText, RefusesWhatIsNotAnAddress) {
  const char* cases[] = {"",        "1.2.3",     "1.2.3.256",   "01.2.3.4",   " 1.2.3.4", "1.2.3.4 ",
                         "1.2.3.4/24", "fe80::1%eth0", ":::",        "2001:db8::g", "abc",      "1.2.3.4.5",
                         "[::1]"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parseIP(c).has_value());
  }
}

// Rows sit on both sides of each range's edge: 172.15 and 172.32 around the private block, febf
// and fec0 at the end of link-local. The mapped rows must get the same answers as their IPv4
// counterparts.
TEST(AddressClasses, TestTheBytes) {
  struct Case {
    const char* in;
    // The rows list their flags in this order. Private and unique local rows also expect global to
    // be true, because isGlobalUnicast does not exclude them.
    bool v4, loopback, linkLocal, priv, ula, global;
  };
  const Case cases[] = {
      {"10.1.2.3", true, false, false, true, false, true},
      {"172.16.0.1", true, false, false, true, false, true},
      {"172.31.255.255", true, false, false, true, false, true},
      {"172.15.0.1", true, false, false, false, false, true},
      {"172.32.0.1", true, false, false, false, false, true},
      {"192.168.0.1", true, false, false, true, false, true},
      {"192.169.0.1", true, false, false, false, false, true},
      {"100.64.0.1", true, false, false, false, false, true},
      {"203.0.113.7", true, false, false, false, false, true},
      {"127.0.0.1", true, true, false, false, false, false},
      {"127.255.0.9", true, true, false, false, false, false},
      {"169.254.1.1", true, false, true, false, false, false},
      {"224.0.0.1", true, false, false, false, false, false},
      {"239.255.255.250", true, false, false, false, false, false},
      {"0.0.0.0", true, false, false, false, false, false},
      {"255.255.255.255", true, false, false, false, false, false},
      {"::ffff:10.0.0.1", true, false, false, true, false, true},
      {"::ffff:127.0.0.1", true, true, false, false, false, false},
      {"::ffff:169.254.3.4", true, false, true, false, false, false},
      {"::ffff:0.0.0.0", true, false, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"::", false, false, false, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"febf::1", false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"fc00::1", false, false, false, true, true, true},
      {"fd12:3456::1", false, false, false, true, true, true},
      {"fe00::1", false, false, false, false, false, true},
      {"ff02::1", false, false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false, true},
      {"::1.2.3.4", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    IPAddr a = ip(c.in);
    EXPECT_EQ(isIPv4Form(a), c.v4);
    EXPECT_EQ(isLoopback(a), c.loopback);
    EXPECT_EQ(isLinkLocalUnicast(a), c.linkLocal);
    EXPECT_EQ(isPrivate(a), c.priv);
    EXPECT_EQ(isULA(a), c.ula);
    EXPECT_EQ(isGlobalUnicast(a), c.global);
  }
}

// " LO " and "\tdocker1\n" need both trimming and lowercasing. "lowpan0" matches through "lo",
// whereas "ovs-br0" and "br0" must not match "br-".
TEST(IsVirtualInterface, IsATrimmedCaseBlindPrefixTest) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"Docker0", true},  {" LO ", true},    {"lo", true},          {"br-3f2a", true}, {"lowpan0", true},
      {"tailscale0", true}, {"veth12ab", true}, {"virbr0", true},     {"tun0", true},    {"tap1", true},
      {"wg0", true},      {"ZeroTier1", true}, {"\tdocker1\n", true}, {"br0", false},    {"eth0", false},
      {"bond0", false},   {"wlan0", false},  {"enp3s0", false},     {"", false},       {"ovs-br0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVirtualInterface(c.name), c.want);
  }
}

// The number in brackets in a row's label is the score: 100 for a prefix of 1 to 64, 40 up to 127,
// -20 for 128 and 0 for none, plus 30 for an EUI-64 identifier. An EUI-64 address with /128 thus
// reaches -20 + 30 = 10 and still loses to a /80 at 40.
TEST(SelectPrimaryIPv6, ScoresPrefixAndHardwareIdentifier) {
  struct Cand {
    const char* ip;
    int bits;
    const char* iface;
  };
  struct Case {
    const char* what;
    std::vector<Cand> cands;
    const char* want;
  };
  // Where the order could matter, the expected winner mostly stands last, so simply taking the
  // first candidate would fail.
  const Case cases[] = {
      {"EUI-64 /64 (130) beats temporary /64 (100)",
       {{"2001:db8::1234:5678", 64, "eth0"}, {"2001:db8::211:22ff:fe33:4455", 64, "eth0"}},
       "2001:db8::211:22ff:fe33:4455"},
      {"/64 (100) beats /80 (40)", {{"2001:db8:1::1", 80, "eth0"}, {"2001:db8:2::1", 64, "eth0"}}, "2001:db8:2::1"},
      {"/80 (40) beats EUI-64 /128 (10)",
       {{"2001:db8::211:22ff:fe33:4455", 128, "eth0"}, {"2001:db8:9::9", 80, "eth0"}},
       "2001:db8:9::9"},
      {"prefix 0 (0) beats /128 (-20)", {{"2001:db8::5", 128, "eth0"}, {"2001:db8::6", 0, "eth0"}}, "2001:db8::6"},
      {"/128 only when alone", {{"2001:db8::5", 128, "eth0"}}, "2001:db8::5"},
      {"equal scores: smaller text", {{"2001:db8::a", 64, "eth0"}, {"2001:db8::1", 64, "eth0"}}, "2001:db8::1"},
      {"text order, not number order", {{"2001:db8::9", 64, "eth0"}, {"2001:db8::10", 64, "eth0"}}, "2001:db8::10"},
      {"ULA and link-local never",
       {{"fd00::1", 64, "eth0"}, {"fe80::211:22ff:fe33:4455", 64, "eth0"}, {"2001:db8::7", 128, "eth0"}},
       "2001:db8::7"},
      {"only ULA and link-local", {{"fd00::1", 64, "eth0"}, {"fe80::1", 64, "eth0"}}, ""},
      {"IPv4-mapped rejected", {{"::ffff:203.0.113.7", 64, "eth0"}}, ""},
      {"multicast, loopback, unspecified rejected", {{"ff02::1", 64, "eth0"}, {"::1", 64, "eth0"}, {"::", 64, "eth0"}}, ""},
      {"virtual interface rejected", {{"2001:db8::1", 64, " Docker0"}, {"2001:db8::2", 128, "br0"}}, "2001:db8::2"},
      {"no candidates", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ipv6Candidate> cands;
    for (const Cand& k : c.cands) cands.push_back({ip(k.ip), k.bits, k.iface});
    EXPECT_EQ(selectPrimaryIPv6(cands), c.want);
  }
}

// The address itself passes isGlobalUnicast and a prefix of 24 would score 100, so only the check
// on the address form keeps it out.
TEST(SelectPrimaryIPv6, IgnoresAFourByteAddress) {
  EXPECT_EQ(selectPrimaryIPv6({{ip("203.0.113.7"), 24, "eth0"}}), "");
}

// A short form of InterfaceAddress for the tables, with the address as text and the mask as a
// number of leading ones.
struct Iface {
  const char* name;
  bool up;
  bool loopback;
  const char* addr;
  int bits;
};

// The mask gets the length of its address, so these entries pass the scan's check for matching
// lengths. A test that needs a mismatch changes the mask afterwards.
std::vector<InterfaceAddress> ifaces(const std::vector<Iface>& list) {
  std::vector<InterfaceAddress> out;
  for (const Iface& i : list) {
    IPAddr a = ip(i.addr);
    out.push_back({i.name, i.up, i.loopback, a, mask(i.bits, a.len)});
  }
  return out;
}

// Runs the scan with and without a probed address. An empty primary stands for a probe that found
// nothing and turns on collecting IPv4 from the interfaces.
TEST(ScanInterfaces, CollectsPrivateIPv4AndOneIPv6) {
  struct Case {
    const char* what;
    const char* primary;
    std::vector<Iface> list;
    std::vector<std::string> wantV4;
    std::vector<std::string> wantV6;
  };
  // Some rows let a wrong result show itself. With the down and loopback interfaces, the one valid
  // address is a /128 scoring -20, so a /64 let through from eth1 or lo would win with 100. In the
  // row on unique local addresses, the three global ones score -20, 130 and 100.
  const Case cases[] = {
      {"no probe: private addresses of real interfaces in order",
       "",
       {{"eth0", true, false, "192.168.1.5", 24},
        {"eth0", true, false, "10.0.0.5", 8},
        {"docker0", true, false, "172.17.0.1", 16}},
       {"192.168.1.5", "10.0.0.5"},
       {}},
      {"probe set: exactly that address",
       "192.168.1.20",
       {{"eth0", true, false, "10.0.0.5", 8}, {"eth1", true, false, "192.168.1.20", 24}},
       {"192.168.1.20"},
       {}},
      {"same private address on two interfaces listed once",
       "",
       {{"eth0", true, false, "192.168.1.5", 24}, {"bond0", true, false, "192.168.1.5", 24}},
       {"192.168.1.5"},
       {}},
      {"100.64/10 and public addresses are not private",
       "",
       {{"eth0", true, false, "100.64.1.2", 10}, {"eth0", true, false, "203.0.113.7", 24}},
       {},
       {}},
      {"down and loopback interfaces give nothing, not even IPv6",
       "",
       {{"eth1", false, false, "192.168.9.9", 24},
        {"eth1", false, false, "2001:db8::1", 64},
        {"lo", true, true, "127.0.0.1", 8},
        {"lo", true, true, "2001:db8::2", 64},
        {"eth0", true, false, "2001:db8::9", 128}},
       {},
       {"2001:db8::9"}},
      {"a loopback-flagged interface with any name",
       "",
       {{"eth9", true, true, "10.9.9.9", 8}},
       {},
       {}},
      {"virtual interfaces give nothing",
       "",
       {{"docker0", true, false, "2001:db8::1", 64},
        {"veth0", true, false, "192.168.5.5", 24},
        {"br0", true, false, "192.168.6.6", 24}},
       {"192.168.6.6"},
       {}},
      {"loopback and link-local addresses on a real interface skipped",
       "",
       {{"eth0", true, false, "169.254.2.2", 16},
        {"eth0", true, false, "fe80::211:22ff:fe33:4455", 64},
        {"eth0", true, false, "127.0.0.2", 8}},
       {},
       {}},
      {"ULA skipped, best global chosen by prefix from the mask",
       "",
       {{"eth0", true, false, "fd00::1", 64},
        {"eth0", true, false, "2001:db8::5", 128},
        {"eth0", true, false, "2001:db8::211:22ff:fe33:4455", 64},
        {"eth0", true, false, "2001:db8::3", 64}},
       {},
       {"2001:db8::211:22ff:fe33:4455"}},
      {"IPv4-mapped interface address handled as IPv4",
       "",
       {{"eth0", true, false, "::ffff:192.168.7.7", 120}},
       {"192.168.7.7"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalAddresses got = scanInterfaces(c.primary, ifaces(c.list));
    // Whole vectors are compared, so the order and the absence of extra entries are checked too.
    EXPECT_EQ(got.privateIPv4, c.wantV4);
    EXPECT_EQ(got.ipv6, c.wantV6);
  }
}

TEST(ScanInterfaces, PrefixBitsComeFromTheMask) {
  // Two /64-scored addresses tie on the text order; a broken mask counts as
  // prefix 0 and so loses to a /64 even with the smaller text.
  std::vector<InterfaceAddress> list = ifaces({{"eth0", true, false, "2001:db8::1", 64},
                                               {"eth0", true, false, "2001:db8::2", 64}});
  // maskPrefixBits counts 64 for the first eight bytes, then meets this byte and returns 0. The
  // scores become 0 and 100; with the mask intact both would be 100 and the first address would
  // win on its text.
  list[0].mask.b[10] = 0xff;  // ones after the /64 run: not one unbroken run
  EXPECT_EQ(scanInterfaces("", list).ipv6, std::vector<std::string>{"2001:db8::2"});

  // A mask of the other family, or none, means the address has no prefix
  // form and is skipped.
  list = ifaces({{"eth0", true, false, "192.168.1.5", 24}, {"eth0", true, false, "2001:db8::1", 64}});
  // The lengths are now 0 against 4 for the first entry and 4 against 16 for the second, so both
  // are skipped before any class test.
  list[0].mask = IPAddr{};
  list[1].mask = mask(24, 4);
  LocalAddresses got = scanInterfaces("", list);
  EXPECT_TRUE(got.privateIPv4.empty());
  EXPECT_TRUE(got.ipv6.empty());
}

TEST(ListInterfaceAddresses, SeesTheLoopbackInterface) {
  std::vector<InterfaceAddress> list = listInterfaceAddresses();
  // Searches by address, not by interface name. Asking for length 4 leaves out an IPv4-mapped
  // entry, whose text would be the same.
  auto lo = std::find_if(list.begin(), list.end(), [](const InterfaceAddress& a) {
    return a.addr.len == 4 && ipText(a.addr) == "127.0.0.1";
  });
  // Must be fatal, as the iterator is dereferenced below.
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  // ipText works on a mask because a mask is held as an IPAddr too; the text also shows that the
  // netmask was read with its full four bytes.
  EXPECT_EQ(ipText(lo->mask), "255.0.0.0");
}

// Nothing has to listen on port 53, since connecting a datagram socket does not contact the other
// end.
TEST(ProbeSourceAddress, ReadsTheChosenSourceWithoutSending) {
  // A connected UDP socket toward loopback takes a loopback source address.
  std::optional<IPAddr> got = probeSourceAddress({127, 0, 0, 1}, 53, 1200);
  // Stops here when the probe gave nothing, because the next line dereferences the result.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ipText(*got), "127.0.0.1");
}

}  // namespace
}  // namespace network
