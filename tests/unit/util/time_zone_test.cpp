// Zone files that are not what they claim: every count of a header is bounded by the file, so a
// corrupt or truncated file is refused as an unknown zone instead of being read past its end.

#include "util/time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace orlane::util {
namespace {

namespace fs = std::filesystem;

void PutBigEndian(std::string& data, std::size_t at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) data[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFFU);
}

// A header: magic, version, 15 reserved bytes, then isut, isstd, leap, time, type and char counts.
std::string Header(char version, std::uint32_t time, std::uint32_t type, std::uint32_t chars) {
  std::string header = std::string("TZif") + version + std::string(15 + 24, '\0');
  PutBigEndian(header, 32, time, 4);
  PutBigEndian(header, 36, type, 4);
  PutBigEndian(header, 40, chars, 4);
  return header;
}

// A block of two transitions (at 1000 to +2 h summer time, at 2000 back to +1 h), two types and
// their names, with times of `time_bytes`.
std::string Block(std::size_t time_bytes) {
  std::string block((time_bytes + 1) * 2 + 2 * 6, '\0');
  PutBigEndian(block, 0, 1000, time_bytes);
  PutBigEndian(block, time_bytes, 2000, time_bytes);
  block[2 * time_bytes] = 1;
  block[2 * time_bytes + 1] = 0;
  const std::size_t types = 2 * time_bytes + 2;
  PutBigEndian(block, types, 3600, 4);      // type 0: +1 h, standard time, name at 0
  PutBigEndian(block, types + 6, 7200, 4);  // type 1: +2 h, summer time, name at 4
  block[types + 10] = 1;
  block[types + 11] = 4;
  return block + std::string("CET\0CES\0", 8);
}

// The offsets of the two headers in the file Valid() builds, and of its 64-bit block.
constexpr std::size_t kFirstHeader = 0;
constexpr std::size_t kSecondHeader = 44 + 30;
constexpr std::size_t kSecondBlock = kSecondHeader + 44;

std::string Valid() { return Header('2', 2, 2, 8) + Block(4) + Header('2', 2, 2, 8) + Block(8) + "\nCET-1CEST\n"; }

class CorruptZoneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "orlane-zones.XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Writes the file under a name of its own (zones are kept per name) and reads it as a zone.
  Result<std::shared_ptr<const TimeZone>> Load(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return TimeZone::Named(name, dir_.string());
  }
  fs::path dir_;
};

TEST_F(CorruptZoneFiles, AWholeFileIsReadAndEveryCountBeyondItIsRefused) {
  auto valid = Load("Valid", Valid());
  ASSERT_TRUE(valid) << valid.error().Message();
  const auto at = [](std::int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  EXPECT_EQ((*valid)->OffsetAt(at(0)), 3600);
  EXPECT_EQ((*valid)->OffsetAt(at(1500)), 7200);
  EXPECT_EQ((*valid)->OffsetAt(at(2500)), 3600);
  auto version1 = Load("Version1", Header('\0', 2, 2, 8) + Block(4));
  ASSERT_TRUE(version1);
  EXPECT_EQ((*version1)->OffsetAt(at(1500)), 7200);

  struct Patch {
    std::size_t field = 0;  // the offset of the field to overwrite
    std::uint32_t value = 0;
    std::size_t bytes = 4;
  };
  struct Case {
    const char* name;
    Patch patch;
    Patch also{0, 0, 0};
  } cases[] = {
      // The first header's counts decide where the second header is.
      {"FirstTimeNegative", {kFirstHeader + 32, 0xFFFFFFFF}},
      {"FirstTypeNegative", {kFirstHeader + 36, 0x80000000}},
      {"FirstLeapHuge", {kFirstHeader + 28, 0x7FFFFFFF}},
      {"FirstCharsWrapping", {kFirstHeader + 40, 0xFFFFFFF0}},
      {"FirstIsutWrapping", {kFirstHeader + 20, 0xFFFFFFFE}},
      {"FirstTimeOneTooMany", {kFirstHeader + 32, 3}},
      {"SecondTimeNegative", {kSecondHeader + 32, 0xFFFFFFFF}},
      {"SecondTimeHuge", {kSecondHeader + 32, 0x1C71C71C}},
      {"SecondTimeOneTooMany", {kSecondHeader + 32, 3}},
      {"SecondLeapNegative", {kSecondHeader + 28, 0x80000001}},
      {"SecondIsstdNegative", {kSecondHeader + 24, 0xFFFFFFFF}},
      {"SecondTypeNone", {kSecondHeader + 36, 0}},
      {"SecondTypeNegative", {kSecondHeader + 36, 0xFFFFFFFF}},
      {"SecondType257", {kSecondHeader + 36, 257}},
      {"SecondIsutNeitherNoneNorEvery", {kSecondHeader + 20, 1}},
      {"SecondMagic", {kSecondHeader, 0x545A6966 + 1}},
      // The second transition names type 2 of two.
      {"TransitionToNoType", {kSecondBlock + 17, 2, 1}},
      // 65,536 transitions and a negative count of name bytes that makes up for them: the sizes
      // add up to the block's, but the file holds neither count.
      {"FirstTimeHugeCharsMakingUp", {kFirstHeader + 32, 0x10000}, {kFirstHeader + 40, 0xFFFB0012}},
      {"SecondTimeHugeCharsMakingUp", {kSecondHeader + 32, 0x10000}, {kSecondHeader + 40, 0xFFF7001A}},
  };
  for (const Case& c : cases) {
    std::string data = Valid();
    for (const Patch& patch : {c.patch, c.also}) PutBigEndian(data, patch.field, patch.value, patch.bytes);
    auto zone = Load(c.name, data);
    EXPECT_FALSE(zone) << c.name;
    if (zone) continue;
    EXPECT_EQ(zone.error().Message(), std::string("unknown time zone \"") + c.name + "\"");
  }
  // Cut short: inside the first header, the first block, the second header and the second block.
  for (const std::size_t size : {std::size_t{43}, kSecondHeader - 1, kSecondHeader + 20, kSecondBlock + 37}) {
    const std::string name = "Truncated" + std::to_string(size);
    EXPECT_FALSE(Load(name, Valid().substr(0, size))) << size;
  }
}

TEST(TimeZone, EveryZoneFileOfTheSystemIsRead) {
  std::size_t read = 0;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(kZoneInfoDir))) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string magic(4, '\0');
    std::ifstream(entry.path(), std::ios::binary).read(magic.data(), 4);
    if (magic != "TZif") continue;
    const std::string name = fs::relative(entry.path(), kZoneInfoDir).string();
    EXPECT_TRUE(TimeZone::Named(name)) << name;
    ++read;
  }
  EXPECT_GT(read, 300U);
}

}  // namespace
}  // namespace orlane::util
