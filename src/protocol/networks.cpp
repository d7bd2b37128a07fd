/*
 * Parses comma-separated address blocks and tests addresses against them. Both steps convert
 * addresses through the same function into a 16-byte array and a family flag, so a mapped IPv6
 * address counts as IPv4 on either side, and a block matches only addresses of its own family. The
 * list from the environment is cached under a mutex with the text it came from, and callers share
 * one immutable list until that text changes.
 */
#include "protocol/networks.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>

#include "util/env.h"

namespace orlane::protocol {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The address's bytes, an IPv4-mapped IPv6 address as its IPv4 address.
std::pair<std::array<std::uint8_t, 16>, bool> BytesOf(const boost::asio::ip::address& address) {
  std::array<std::uint8_t, 16> bytes{};
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
    return {bytes, true};
  }
  // An IPv6 address that gets here is known to be mapped, which the conversion to IPv4 requires.
  // Only four bytes are filled below; the other twelve stay zero.
  const auto v4 = address.is_v4()
                      ? address.to_v4().to_bytes()
                      : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
  std::copy(v4.begin(), v4.end(), bytes.begin());
  return {bytes, false};
}

bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const unsigned rest = prefix % 8;
  // Needed for more than speed: with prefix 128, whole is 16 and a[whole] would lie past the end
  // of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

util::Result<NetworkList> NetworkList::Parse(std::string_view text) {
  NetworkList list;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Skips the gaps of "a,,b" and a comma at the end; a text of nothing but commas and blanks
    // ends in the "no network given" error.
    if (item.empty()) continue;
    const util::Error invalid("invalid network: " + std::string(item));

    const std::size_t slash = item.find('/');
    const std::string address_text(item.substr(0, slash));
    // A zone is not part of the bytes that are compared, so a block with one is refused instead of
    // matching in every zone.
    if (address_text.find('%') != std::string::npos) return invalid;
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(address_text, ec);
    if (ec) return invalid;
    Block block;
    std::tie(block.bytes, block.v6) = BytesOf(address);
    const unsigned max_prefix = block.v6 ? 128 : 32;
    block.prefix = max_prefix;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      auto [end, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), block.prefix);
      // from_chars stops at the first character that is no digit, so the end is checked too: "/8x"
      // is refused, as are "/" and "/-1".
      if (digits.empty() || parse_ec != std::errc() || end != digits.data() + digits.size() ||
          block.prefix > max_prefix) {
        return invalid;
      }
    }
    list.blocks_.push_back(block);
  }
  if (list.blocks_.empty()) return util::Error("no network given");
  return list;
}

bool NetworkList::Contains(const boost::asio::ip::address& address) const {
  const auto [bytes, v6] = BytesOf(address);
  for (const Block& block : blocks_) {
    if (block.v6 == v6 && SamePrefix(block.bytes, bytes, block.prefix)) return true;
  }
  return false;
}

util::Result<std::shared_ptr<const NetworkList>> AllowedNetworksFromEnvironment() {
  struct Parsed {
    std::string text;
    util::Result<std::shared_ptr<const NetworkList>> list;
  };
  static std::mutex mutex;
  static std::optional<Parsed> last;

  std::string text = util::GetEnv("QUILLET_ALLOWED_NETWORKS");
  // Held through the comparison, the parsing and the storing, so threads that meet a new text at
  // the same time parse it once.
  std::lock_guard lock(mutex);
  // Errors are kept like lists: an invalid text returns the same error each time without another
  // parse.
  if (last && last->text == text) return last->list;
  util::Result<std::shared_ptr<const NetworkList>> list = std::shared_ptr<const NetworkList>();
  if (!TrimBlanks(text).empty()) {
    util::Result<NetworkList> parsed = NetworkList::Parse(text);
    if (parsed) {
      list = std::make_shared<const NetworkList>(std::move(*parsed));
    } else {
      list = parsed.error().Wrap("invalid QUILLET_ALLOWED_NETWORKS");
    }
  }
  last = Parsed{std::move(text), list};
  return list;
}

}  // namespace orlane::protocol
