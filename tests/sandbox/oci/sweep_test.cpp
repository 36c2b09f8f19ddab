// The names by which the leftover sweep recognises this daemon's veths, nft tables and netns handles.
#include "sandbox/oci/sweep.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wardend::sandbox::oci {
namespace {

// Names count only in an exact shape; a near miss in either direction must stay out of the sweep.
TEST(LeftoverSweepNames, OnlyExactShapesQualify) {
  struct Case {
    std::string text;
    bool nft;
    bool netns;
  };
  // Each row gives a name and whether it is a workspace nft table and a netns handle: twws or tw
  // followed by digits and nothing after, so "twws0042" still qualifies but "twws5x" and "tw-5" do
  // not.
  const std::vector<Case> cases = {
      {"twws5", true, false}, {"twws", false, false}, {"twws5x", false, false}, {"twwsx5", false, false},
      {"tw5", false, true},   {"tw", false, false},   {"twa", false, false},    {"tw5a", false, false},
      {"tw-5", false, false}, {"twws0042", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_workspace_nft_table(c.text), c.nft);
    EXPECT_EQ(is_netns_handle_name(c.text), c.netns);
  }
  struct Line {
    std::string line;
    std::optional<std::string> veth;
  };
  // Lines shaped like "ip -o link" output: only twv or twp followed by digits gives a veth name,
  // without the part after "@"; a bare twv, a letter suffix, another prefix or a missing colon
  // give none.
  const std::vector<Line> links = {
      {"7: twv5@twp5: <BROADCAST,MULTICAST,M-DOWN> mtu 1500", "twv5"},
      {"8: twp5@if7: <BROADCAST> mtu 1500", "twp5"},
      {"9: twp12: <BROADCAST,NOARP> mtu 1500", "twp12"},
      {"10: twv@twva1: <BROADCAST> mtu 1500", std::nullopt},
      {"11: twva1@twv: <BROADCAST> mtu 1500", std::nullopt},
      {"12: twq5: <BROADCAST> mtu 1500", std::nullopt},
      {"13: xtwv5: <BROADCAST> mtu 1500", std::nullopt},
      {"no colon here", std::nullopt},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(orphan_veth_name(l.line), l.veth);
  }
  // Only inet tables of the qualifying shape are reported, with any run of spaces or tabs between
  // words; the ip family and a line without the leading "table" give none.
  const std::vector<Line> tables = {
      {"table inet twws5", "twws5"},      {"table  inet\ttwws77 ", "twws77"}, {"table ip twws5", std::nullopt},
      {"table inet twws", std::nullopt}, {"table inet filter", std::nullopt}, {"inet twws5", std::nullopt},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.line);
    EXPECT_EQ(orphan_nft_table(t.line), t.veth);
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
