/*
 * Tests is_blocked_host. It blocks a registry host that names a listed local name, an IPv4 address
 * in strict dotted decimal within a blocked range, or IPv6 text, including forms that carry an
 * IPv4 address. A port and surrounding brackets are removed before the test. Anything that is
 * neither a listed name nor a well-formed address passes. Most rows sit on one edge of a rule.
 */
#include "image/guard.hpp"

#include <string>

#include <gtest/gtest.h>

namespace wardend::image {
namespace {

struct Case {
  std::string_view host;
  bool blocked;
};

// Runs every row through is_blocked_host, tracing the host so a failing row names itself.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(is_blocked_host(c.host), c.blocked);
  }
}

// Names match the whole host after port removal, ignoring ASCII case. A trailing dot, a longer
// name or an added prefix all pass, as do an empty host and a bare port.
TEST(OutboundGuard, BlockedNamesMatchWholeTextIgnoringAsciiCase) {
  expect_all({
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost:8080", true},
      {"localhost.", false},  // no trailing dot is removed
      {"localhost.localdomain", false},
      {"xlocalhost", false},
      {"metadata.google.internal", true},
      {"METADATA.Google.Internal", true},
      {"metadata.google.internal:80", true},
      {"[metadata.google.internal]", true},
      {"metadata.google.internal.", false},
      {"metadata.google.internal.example.com", false},
      {"registry.example.com", false},
      {"registry.example.com:5000", false},
      {"", false},
      {":5000", false},
      {":", false},
  });
}

TEST(OutboundGuard, EveryBlockedIpv4RangeAndItsNeighbours) {
  expect_all({
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"126.255.255.255", false},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.0", true},
      {"169.254.169.254", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"192.0.0.0", true},
      {"192.0.0.170", true},
      {"192.0.0.255", true},
      {"192.0.1.1", false},
      {"191.255.255.255", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"223.255.255.255", false},
      {"224.0.0.0", true},
      {"239.255.255.255", true},
      {"240.0.0.0", true},
      {"255.255.255.254", true},
      {"255.255.255.255", true},
      {"168.63.129.15", false},
      {"168.63.129.16", true},
      {"168.63.129.17", false},
      {"198.18.0.1", false},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
  });
}

// A port is split off only when the text has exactly one colon followed by one or more digits, and
// the number is never range-checked. Otherwise the whole text stays the host, which then fails as
// an address and passes. Brackets are stripped, with or without a port. Text with several colons
// is never split, so "2001:db8::1:80" is read as an IPv6 address.
TEST(OutboundGuard, PortsAreStrippedOnlyWhenNumericAfterTheOnlyColon) {
  expect_all({
      {"10.0.0.1:5000", true},
      {"10.0.0.1:0", true},
      {"10.0.0.1:99999999999", true},  // the port's value plays no part
      {"10.0.0.1:50a", false},
      {"10.0.0.1:", false},
      {"10.0.0.1: 80", false},
      {"[::1]:5000", true},
      {"[::1]", true},
      {"[fe80::1]", true},
      {"[::1", true},  // no closing bracket: the rest is the host
      {"[2001:db8::1]:443", false},
      {"[10.0.0.1]", true},
      {"[::ffff:169.254.169.254]:443", true},
      {"[::ffff:a9fe:a9fe]", true},
      {"[64:ff9b::10.0.0.1]:80", true},
      {"fe80::1", true},  // several colons: never split into host and port
      {"2001:db8::1:80", false},
  });
}

// Only four decimal octets from 0 to 255, without leading zeros, spaces or extra dots, count as
// IPv4. Other spellings of the same numbers are not addresses here, so they pass.
TEST(OutboundGuard, OnlyStrictDottedDecimalIsAnIpv4Address) {
  expect_all({
      {"010.0.0.1", false},  // leading zero
      {"10.0.0.01", false},
      {"10.0.0", false},
      {"10.0.0.1.", false},
      {".10.0.0.1", false},
      {"10.0.0.1.5", false},
      {"10.0.0.256", false},
      {"10.0.0.1000", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"127.1", false},
      {"10..0.1", false},
      {" 10.0.0.1", false},
      {"127.000.000.001", false},
  });
}

TEST(OutboundGuard, Ipv6Rules) {
  expect_all({
      {"::", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::2", true},  // IPv4-compatible form of 0.0.0.2
      {"1::", false},
      {"fc00::", true},
      {"fd00::1", true},
      {"FDFF:ffff::1", true},
      {"fbff::1", false},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf:ffff::", true},
      {"fec0::1", false},  // site-local passes
      {"ff02::1", false},  // multicast passes
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:10.1.2.3", true},
      {"::ffff:7f00:1", true},
      {"::ffff:203.0.113.5", false},
      {"::127.0.0.1", true},
      {"::169.254.169.254", true},
      {"::203.0.113.5", false},
      {"0:0:0:0:0:ffff:a9fe:a9fe", true},
      {"::1:ffff:127.0.0.1", false},  // fifth group not zero
      {"::fffe:127.0.0.1", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::203.0.113.5", false},
      {"64:ff9b:1::a9fe:a9fe", false},  // the local-use NAT64 prefix passes
      {"65:ff9b::a9fe:a9fe", false},
      {"1:2:3:4:5:6:7::", false},
      {"::2:3:4:5:6:7:8", false},
  });
}

// Each of these fails to parse and so is not blocked. The cases are a zone suffix, three colons,
// two "::", nine groups, seven groups without "::", a five-digit group, a "::" that stands for no
// group, a stray leading or trailing colon, a non-hex digit, and a malformed dotted tail. With
// several colons present, ":80" is never split off as a port.
TEST(OutboundGuard, MalformedIpv6TextIsNoAddress) {
  expect_all({
      {"fe80::1%eth0", false},  // zone suffix
      {"fe80:::1", false},
      {"fe80::1::2", false},
      {"fe80:0:0:0:0:0:0:0:1", false},
      {"fe80:0:0:0:0:0:0", false},
      {"fe80::00001", false},
      {"fe80:1:2:3:4:5:6:7::", false},  // "::" must stand for at least one group
      {":fe80::1", false},
      {"fe80::1:", false},
      {"::ffff:127.0.0.1:80", false},
      {"::ffff:127.0.0.01", false},
      {"127.0.0.1::", false},
      {"fg80::1", false},
  });
}

// is_blocked_ipv4 applies the same IPv4 ranges to four octets given directly, with no text to
// parse.
TEST(OutboundGuard, Ipv4TestTakesOctetsDirectly) {
  EXPECT_TRUE(is_blocked_ipv4({169, 254, 169, 254}));
  EXPECT_TRUE(is_blocked_ipv4({255, 255, 255, 255}));
  EXPECT_FALSE(is_blocked_ipv4({93, 184, 216, 34}));
}

}  // namespace
}  // namespace wardend::image
