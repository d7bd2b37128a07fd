#include "util/time_zone.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace orlane::util {

namespace {

constexpr std::size_t kMaxZoneFile = 1 << 20;
constexpr std::size_t kHeaderSize = 44;

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/') return false;
  std::size_t segment_start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view segment = name.substr(segment_start, i - segment_start);
      if (segment.empty() || segment.front() == '.') return false;
      segment_start = i + 1;
      continue;
    }
    const char c = name[i];
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::int64_t BigEndian(const std::string& data, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8U) | static_cast<unsigned char>(data[at + i]);
  // Sign-extend.
  if (bytes < 8 && (value & (std::uint64_t{1} << (bytes * 8 - 1))) != 0) value |= ~std::uint64_t{0} << (bytes * 8);
  return static_cast<std::int64_t>(value);
}

// The counts of a header, each read as the unsigned 32-bit number it is. A file that passes
// CountsFit has every count at most its own size, so no block size below can overflow.
struct Counts {
  std::size_t isut, isstd, leap, time, type, chars;
};

Counts CountsAt(const std::string& data, std::size_t at) {
  auto count = [&](std::size_t field) { return static_cast<std::size_t>(BigEndian(data, at + field, 4) & 0xFFFFFFFF); };
  return Counts{count(20), count(24), count(28), count(32), count(36), count(40)};
}

std::size_t BlockSize(const Counts& c, std::size_t time_bytes) {
  return c.time * (time_bytes + 1) + c.type * 6 + c.chars + c.leap * (time_bytes + 4) + c.isstd + c.isut;
}

// Whether the counts describe a block that the file holds from `at` on: at least one and at most
// 256 local time types (a transition names one in a byte), standard/wall and UT/local indicators
// for none or every type, and every count within the file's size before any size is computed.
bool CountsFit(const Counts& c, const std::string& data, std::size_t at, std::size_t time_bytes) {
  for (const std::size_t count : {c.isut, c.isstd, c.leap, c.time, c.type, c.chars}) {
    if (count > data.size()) return false;
  }
  if (c.type < 1 || c.type > 256) return false;
  if ((c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type)) return false;
  return at <= data.size() && BlockSize(c, time_bytes) <= data.size() - at;
}

}  // namespace

Result<std::shared_ptr<const TimeZone>> TimeZone::Named(std::string_view name, std::string_view dir) {
  const Error unknown("unknown time zone \"" + std::string(name.substr(0, 128)) + "\"");
  if (!ValidName(name)) return unknown;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> zones;
  const std::string key = std::string(dir) + "/" + std::string(name);
  {
    std::lock_guard lock(mutex);
    if (auto found = zones.find(key); found != zones.end()) return found->second;
  }
  std::ifstream file(key, std::ios::binary);
  if (!file) return unknown;
  std::string data;
  data.resize(kMaxZoneFile);
  file.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(file.gcount()));
  if (data.size() < kHeaderSize || data.compare(0, 4, "TZif") != 0) return unknown;
  Counts counts = CountsAt(data, 0);
  std::size_t at = kHeaderSize;
  std::size_t time_bytes = 4;
  if (!CountsFit(counts, data, at, time_bytes)) return unknown;
  if (data[4] >= '2') {
    // The second header and its block of 64-bit times follow the first block.
    at += BlockSize(counts, 4);
    if (data.size() - at < kHeaderSize || data.compare(at, 4, "TZif") != 0) return unknown;
    counts = CountsAt(data, at);
    at += kHeaderSize;
    time_bytes = 8;
    if (!CountsFit(counts, data, at, time_bytes)) return unknown;
  }
  auto zone = std::shared_ptr<TimeZone>(new TimeZone());
  const std::size_t indexes = at + counts.time * time_bytes;
  const std::size_t types = indexes + counts.time;
  auto offset_of = [&](std::size_t type) { return static_cast<std::int32_t>(BigEndian(data, types + type * 6, 4)); };
  // Before the first transition: the first standard-time type (type 0 when there is none).
  zone->initial_offset_ = offset_of(0);
  for (std::size_t t = 0; t < counts.type; ++t) {
    if (data[types + t * 6 + 4] == 0) {
      zone->initial_offset_ = offset_of(t);
      break;
    }
  }
  zone->transitions_.reserve(counts.time);
  for (std::size_t i = 0; i < counts.time; ++i) {
    const std::int64_t when = BigEndian(data, at + i * time_bytes, time_bytes);
    const auto type = static_cast<unsigned char>(data[indexes + i]);
    if (type >= counts.type) return unknown;
    zone->transitions_.push_back({when, offset_of(type)});
  }
  std::lock_guard lock(mutex);
  return zones.emplace(key, std::move(zone)).first->second;
}

std::int64_t TimeZone::OffsetAt(std::chrono::system_clock::time_point when) const {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  auto after = std::upper_bound(transitions_.begin(), transitions_.end(), seconds,
                                [](std::int64_t s, const Transition& t) { return s < t.at; });
  if (after == transitions_.begin()) return initial_offset_;
  return std::prev(after)->offset;
}

LocalTime TimeZone::LocalAt(std::chrono::system_clock::time_point when) const {
  const std::int64_t local = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count() + OffsetAt(when);
  const std::int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t second_of_day = local - day * 86400;
  // 1970-01-01 was a Thursday (weekday 3 counted from Monday).
  const int weekday = static_cast<int>(((day % 7) + 7 + 3) % 7);
  return LocalTime{weekday, static_cast<int>(second_of_day / 60)};
}

}  // namespace orlane::util
