#include "http/representation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>

namespace orlane::http {

namespace {

// Fastest level: the fleet's JSON repeats its keys in every object, so even the fastest level
// shrinks it about tenfold, and the answer's time stays close to that of the plain text.
constexpr int kLevel = Z_BEST_SPEED;
// Window bits 15 plus 16: a gzip wrapper (header with no name and no time, CRC-32 trailer).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// Output is produced into the compressed text in steps of this size.
constexpr std::size_t kOutputStep = 64 * 1024;
// zlib counts in unsigned int; longer pieces are fed in slices of this size.
constexpr std::size_t kInputSlice = std::size_t{1} << 30;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a quality value ("1", "0.5", "0.000") is zero.
bool QualityIsZero(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  q.remove_prefix(1);
  return std::all_of(q.begin(), q.end(), [](char c) { return c == '0'; });
}

// One element of Accept-Encoding, "coding;q=0.5": its name, and false for a quality of zero.
struct Coding {
  std::string_view name;
  bool accepted = true;
};

Coding ReadCoding(std::string_view element) {
  Coding coding;
  const std::size_t semicolon = element.find(';');
  coding.name = Trim(element.substr(0, semicolon));
  std::string_view params = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
  while (!params.empty()) {
    const std::size_t next = params.find(';');
    std::string_view param = Trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      coding.accepted = !QualityIsZero(Trim(param.substr(2)));
    }
  }
  return coding;
}

// The opaque part of an entity tag: the quoted text without a "W/" prefix.
std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

void AppendHex(std::string& out, std::uint64_t value, int digits) {
  char text[17];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  out += text;
}

}  // namespace

bool AcceptsGzip(const Request& req) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (std::string_view field : req.Headers().Values("Accept-Encoding")) {
    while (!field.empty()) {
      const std::size_t comma = field.find(',');
      const Coding coding = ReadCoding(field.substr(0, comma));
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      if (EqualsIgnoreCase(coding.name, "gzip") || EqualsIgnoreCase(coding.name, "x-gzip")) {
        gzip = gzip.value_or(false) || coding.accepted;
      } else if (coding.name == "*") {
        any = any.value_or(false) || coding.accepted;
      }
    }
  }
  return gzip ? *gzip : any.value_or(false);
}

bool NoneMatchHits(const Request& req, std::string_view etag) {
  const std::string_view wanted = Opaque(etag);
  for (std::string_view field : req.Headers().Values("If-None-Match")) {
    for (;;) {
      field = Trim(field);
      while (!field.empty() && field.front() == ',') field = Trim(field.substr(1));
      if (field.empty()) break;
      if (field.front() == '*') return true;
      std::string_view rest = Opaque(field);
      if (rest.empty() || rest.front() != '"') break;
      const std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) break;
      if (rest.substr(0, close + 1) == wanted) return true;
      field = rest.substr(close + 1);
    }
  }
  return false;
}

Representation::Representation(bool gzip) : gzip_(gzip), digest_(EVP_MD_CTX_new()) {
  if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(digest_);
    throw std::bad_alloc();
  }
}

Representation::~Representation() {
  if (stream_live_) deflateEnd(&stream_);
  EVP_MD_CTX_free(digest_);
}

void Representation::Reserve(std::size_t bytes) {
  if (!gzip_) plain_.reserve(bytes);
}

void Representation::Append(std::string_view piece) {
  EVP_DigestUpdate(digest_, piece.data(), piece.size());
  if (compressing_) {
    Deflate(piece, Z_NO_FLUSH);
    return;
  }
  plain_.append(piece);
  if (gzip_ && plain_.size() >= kMinCompressedBytes) StartCompressing();
}

void Representation::Finish() {
  if (finished_) return;
  finished_ = true;
  if (compressing_) {
    Deflate({}, Z_FINISH);
    // The stream's state and the unused room are not kept while a slow client reads the body.
    deflateEnd(&stream_);
    stream_live_ = false;
    compressed_.shrink_to_fit();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest_, digest, &size);
  // 128 bits of SHA-256: no body that an agent's values shape shares the tag of another.
  etag_ = "\"";
  for (unsigned int i = 0; i < std::min(size, 16U); ++i) AppendHex(etag_, digest[i], 2);
  etag_ += compressing_ ? "-gzip\"" : "\"";
}

void Representation::StartCompressing() {
  if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  compressing_ = true;
  stream_live_ = true;
  Deflate(plain_, Z_NO_FLUSH);
  std::string().swap(plain_);
}

void Representation::Deflate(std::string_view input, int flush) {
  for (;;) {
    const std::string_view slice = input.substr(0, kInputSlice);
    input.remove_prefix(slice.size());
    const int step_flush = input.empty() ? flush : Z_NO_FLUSH;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
    stream_.avail_in = static_cast<uInt>(slice.size());
    int result = Z_OK;
    do {
      const std::size_t used = compressed_.size();
      compressed_.resize(used + kOutputStep);
      stream_.next_out = reinterpret_cast<Bytef*>(compressed_.data() + used);
      stream_.avail_out = static_cast<uInt>(kOutputStep);
      result = deflate(&stream_, step_flush);
      if (result == Z_STREAM_ERROR) throw std::logic_error("deflate used after its end");
      compressed_.resize(used + kOutputStep - stream_.avail_out);
    } while (stream_.avail_out == 0 || (step_flush == Z_FINISH && result != Z_STREAM_END));
    if (input.empty()) return;
  }
}

boost::asio::awaitable<bool> SendRepresentation(const Request& req, ResponseWriter& w, const Representation& body) {
  w.Headers().Set("ETag", body.ETag());
  w.Headers().Set("Vary", "Accept-Encoding");
  if (NoneMatchHits(req, body.ETag())) {
    w.WriteHeader(304);
    co_return w.Ok();
  }
  if (body.Compressed()) w.Headers().Set("Content-Encoding", "gzip");
  co_return co_await w.Send(200, body.Bytes());
}

}  // namespace orlane::http
