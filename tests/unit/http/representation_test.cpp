#include "http/representation.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlane::http {
namespace {

Request WithFields(std::vector<std::pair<std::string, std::string>> fields) {
  HeaderMap headers;
  for (const auto& [name, value] : fields) headers.Add(name, value);
  return Request("GET", "/", headers, "");
}

std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(compressed.size() * 50 + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(RepresentationTest, AcceptEncodingNamesGzipWithAQualityAboveZero) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br, zstd"}, true},
      {{"br;q=1.0, gzip;q=0.5"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip ; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"identity"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // named with 0: refused, whatever "*" says
      {{"br", "gzip"}, true},    // a second field counts as well
      {{"gzipped, xgzip"}, false},
  };
  for (const auto& [values, accepted] : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& value : values) fields.emplace_back("Accept-Encoding", value);
    EXPECT_EQ(AcceptsGzip(WithFields(fields)), accepted) << (values.empty() ? "(none)" : values.front());
  }
}

TEST(RepresentationTest, IfNoneMatchComparesWeakly) {
  const std::string tag = "\"0123-1f\"";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\"0123-1f\"", true},
      {"W/\"0123-1f\"", true},
      {"*", true},
      {"\"other\", \"0123-1f\"", true},
      {" , \"other\" ,W/\"0123-1f\"", true},
      {"\"0123-1f-gzip\"", false},
      {"\"0123-1\"", false},
      {"0123-1f", false},                     // not quoted
      {"\"other\" junk \"0123-1f\"", false},  // unreadable from "junk" on
      {"\"0123-1f", false},
      {"", false},
  };
  for (const auto& [value, hit] : cases) {
    EXPECT_EQ(NoneMatchHits(WithFields({{"If-None-Match", value}}), tag), hit) << value;
  }
  EXPECT_TRUE(NoneMatchHits(WithFields({{"If-None-Match", "\"a\""}, {"If-None-Match", "\"0123-1f\""}}), tag));
  EXPECT_TRUE(NoneMatchHits(WithFields({{"If-None-Match", "\"0123-1f\""}}), "W/" + tag));
}

// The body in pieces of every size, across the point where compression starts and across the
// deflate stream's own output steps, decompresses to the same bytes; the tag follows the plain
// bytes and the coding only.
TEST(RepresentationTest, PiecesCompressToTheSameBytesAndTagTheContent) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) {
    text += "{\"machineId\":\"m" + std::to_string(i * 7919 % 100003) + "\",\"uptime\":" + std::to_string(i * i) + "},";
  }
  auto build = [&](bool gzip, std::size_t piece) {
    auto body = std::make_unique<Representation>(gzip);
    for (std::size_t at = 0; at < text.size(); at += piece) body->Append(std::string_view(text).substr(at, piece));
    body->Finish();
    return body;
  };
  auto plain = build(false, 4096);
  EXPECT_FALSE(plain->Compressed());
  EXPECT_EQ(plain->Bytes(), text);
  for (std::size_t piece : {1, 700, 1023, 1024, 65536, 1000000}) {
    auto gzip = build(true, piece);
    ASSERT_TRUE(gzip->Compressed()) << piece;
    EXPECT_LT(gzip->Bytes().size(), text.size() / 3) << piece;
    EXPECT_EQ(Gunzip(gzip->Bytes()), text) << piece;
    EXPECT_EQ(gzip->ETag(), plain->ETag().substr(0, plain->ETag().size() - 1) + "-gzip\"") << piece;
  }

  // One changed byte anywhere changes the tag.
  const std::string tag = plain->ETag();
  for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
    text[at] ^= 1;
    EXPECT_NE(build(false, 4096)->ETag(), tag) << at;
    text[at] ^= 1;
  }
  EXPECT_EQ(build(false, 333)->ETag(), tag);
}

TEST(RepresentationTest, TinyBodiesStayPlain) {
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, Representation::kMinCompressedBytes - 1}) {
    Representation body(true);
    body.Append(std::string(size, 'x'));
    body.Finish();
    EXPECT_FALSE(body.Compressed()) << size;
    EXPECT_EQ(body.Bytes(), std::string(size, 'x'));
    EXPECT_EQ(body.ETag().find("gzip"), std::string::npos);
  }
  Representation body(true);
  body.Append(std::string(Representation::kMinCompressedBytes, 'x'));
  body.Finish();
  EXPECT_TRUE(body.Compressed());
}

}  // namespace
}  // namespace orlane::http

namespace orlane::http {
namespace {

// A host name is the agent's to choose. +1,-1,-1,+1 on four neighbouring bytes keeps Adler-32
// wherever they stand, and a set of such blocks whose CRC-32 differences cancel keeps CRC-32 in
// front of any suffix; so this pair of names gives the same tag in every list that holds either.
TEST(RepresentationTest, AHostNameChosenByTheAgentChangesTheTag) {
  const std::string held(160, 'm');
  const std::string chosen =
      "nllnmmmmmmmmmmmmmmmmmmmmnllnmmmmmmmmnllnnllnmmmmmmmmmmmmmmmmmmmmnllnmmmmmmmmmmmmnllnnllnnllnmmmmnllnnllnmmmmnlln"
      "nllnmmmm"
      "nllnnllnnllnmmmmmmmmmmmmmmmmmmmmmmmmmmmm";
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"[{\"hostname\":\"", "\"}]\n"},
           {"[{\"hoster\":\"" + std::string(2000, 'h') + "\"},{\"hostname\":\"", "\",\"uptime\":7}]\n"}}) {
    for (bool gzip : {false, true}) {
      Representation first(gzip);
      first.Append(before + held + after);
      first.Finish();
      Representation second(gzip);
      second.Append(before + chosen + after);
      second.Finish();
      ASSERT_NE(first.Bytes(), second.Bytes());
      ASSERT_EQ(first.Compressed(), gzip && before.size() > Representation::kMinCompressedBytes);
      EXPECT_NE(first.ETag(), second.ETag()) << "gzip " << gzip << ", both " << first.ETag();
    }
  }
}

}  // namespace
}  // namespace orlane::http

namespace orlane::http {
namespace {

// A finished gzip body waits for a client that may read slowly; it should hold its compressed
// bytes and little else (the deflate stream's own state is some 260 KiB).
TEST(RepresentationTest, AFinishedGzipBodyHoldsLittleMoreThanItsBytes) {
  std::string text;
  for (int i = 0; text.size() < 3300000; ++i) {
    text += "{\"machineId\":\"machine-" + std::to_string(i) + "\",\"hostname\":\"host-" +
            std::to_string(i * 7919 % 100003) + "\",\"uptime\":" + std::to_string(i * 3600) + ",\"isOnline\":true},";
  }
  // The digest's first use sets up the process's crypto library once: not the body's to hold.
  Representation(true).Finish();
  const std::size_t before = mallinfo2().uordblks;
  auto body = std::make_unique<Representation>(true);
  for (std::size_t at = 0; at < text.size(); at += 65536) body->Append(std::string_view(text).substr(at, 65536));
  body->Finish();
  const std::size_t held = mallinfo2().uordblks - before;
  EXPECT_LT(held, body->Bytes().size() + 64 * 1024) << "holds " << held << " bytes for " << body->Bytes().size()
                                                    << " compressed, capacity " << body->Bytes().capacity();
}

}  // namespace
}  // namespace orlane::http
