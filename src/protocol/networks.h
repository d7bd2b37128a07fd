#pragma once
// The networks on which agents may be reached (QUILLET_ALLOWED_NETWORKS): a list of address
// blocks, checked at enrolment and before every connection to an agent.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orlane::protocol {

class NetworkList {
 public:
  // Blocks separated by commas, blanks around them ignored: "10.0.0.0/8, 2001:db8::/32,
  // 192.0.2.7". An address without a prefix length is a block of that one address; bits past
  // the prefix are ignored. Error "invalid network: <block>" for a block that is not an IPv4 or
  // IPv6 address (no zone) with an optional prefix length of at most 32 or 128; "no network
  // given" when the text holds no block.
  static util::Result<NetworkList> Parse(std::string_view text);

  // True when address lies in one of the blocks. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
  // reaches the IPv4 address, so it is judged as that.
  bool Contains(const boost::asio::ip::address& address) const;

 private:
  struct Block {
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    unsigned prefix = 0;
    bool v6 = false;
  };
  std::vector<Block> blocks_;
};

// QUILLET_ALLOWED_NETWORKS as a list, or null when the setting is unset or empty (agents may
// be reached anywhere). The text is parsed once per value it takes, so that the check before
// every connection costs a look-up of the setting only. Errors: "invalid
// QUILLET_ALLOWED_NETWORKS: " followed by Parse's error. Safe from several threads.
util::Result<std::shared_ptr<const NetworkList>> AllowedNetworksFromEnvironment();

}  // namespace orlane::protocol
