/*
 * Checks how a comma-separated list of network blocks is parsed and which addresses the result
 * covers. Both tests are tables: one pairs an input text with success or an exact error message,
 * the other parses one mixed IPv4 and IPv6 list and probes addresses on either side of the block
 * edges.
 */
#include "protocol/networks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlane::protocol {
namespace {

TEST(NetworkListTest, ParsesBlocksAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", ""},
      {" 10.0.0.0/8 ,2001:db8::/32,, 192.0.2.7 ", ""},
      {"0.0.0.0/0", ""},
      {"::/0", ""},
      {"10.1.2.3/8", ""},  // bits past the prefix are ignored
      {"", "no network given"},
      {" , ", "no network given"},
      {"example.org", "invalid network: example.org"},
      {"10.0.0.0/33", "invalid network: 10.0.0.0/33"},
      {"2001:db8::/129", "invalid network: 2001:db8::/129"},
      {"10.0.0.0/", "invalid network: 10.0.0.0/"},
      {"10.0.0.0/8x", "invalid network: 10.0.0.0/8x"},
      {"10.0.0.0/-8", "invalid network: 10.0.0.0/-8"},
      {"fe80::1%eth0/64", "invalid network: fe80::1%eth0/64"},
      {"10.0.0.0 /8", "invalid network: 10.0.0.0 /8"},
  };
  for (const Case& c : cases) {
    auto list = NetworkList::Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(list) << c.text << ": " << list.error().Message();
    } else {
      ASSERT_FALSE(list) << c.text;
      EXPECT_EQ(list.error().Message(), c.error);
    }
  }
}

TEST(NetworkListTest, ContainsTheAddressesOfItsBlocksOnly) {
  auto list = NetworkList::Parse("10.0.0.0/8, 192.168.1.128/25, 2001:db8::/32, 198.51.100.7");
  ASSERT_TRUE(list) << list.error().Message();
  struct Case {
    const char* address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},          {"10.255.255.255", true}, {"11.0.0.0", false},
      {"9.255.255.255", false},    {"192.168.1.128", true},  {"192.168.1.255", true},
      {"192.168.1.127", false},    {"198.51.100.7", true},   {"198.51.100.8", false},
      {"2001:db8::1", true},       {"2001:db9::1", false},   {"::ffff:10.1.2.3", true},  // reaches 10.1.2.3
      {"::ffff:127.0.0.1", false},                                                       // reaches 127.0.0.1
      {"::a00:1", false},  // not mapped: an IPv6 address of its own
      {"127.0.0.1", false},        {"::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list->Contains(boost::asio::ip::make_address(c.address)), c.contained) << c.address;
  }
}

}  // namespace
}  // namespace orlane::protocol
