// The ".env" parser on any text.
//
// Besides not crashing: every key is non-empty and made of letters, digits, "_" and "."; a
// failure names a line of the text; and the entries, written back as KEY='value' lines (for
// the values that form can hold), parse to the same entries.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "app/dotenv.h"
#include "fuzz_check.h"

namespace {

using orlane::app::DotEnvEntries;

bool IsKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orlane::util::Result<DotEnvEntries> entries = orlane::app::ParseDotEnv(text);
  if (!entries) {
    const std::string& message = entries.error().Message();
    const std::size_t at = message.rfind(" on line ");
    FUZZ_CHECK(at != std::string::npos);
    const long line = std::stol(message.substr(at + 9));
    FUZZ_CHECK(line >= 1 && line <= 1 + std::count(text.begin(), text.end(), '\n'));
    return 0;
  }

  DotEnvEntries quotable;
  std::string written;
  for (const auto& [key, value] : *entries) {
    FUZZ_CHECK(IsKey(key));
    // A single-quoted value cannot hold a single quote, nor CR LF (read as a line end, LF).
    if (value.find('\'') != std::string::npos || value.find("\r\n") != std::string::npos) continue;
    quotable.emplace_back(key, value);
    written += key + "='" + value + "'\n";
  }
  orlane::util::Result<DotEnvEntries> reread = orlane::app::ParseDotEnv(written);
  FUZZ_CHECK(reread.ok() && *reread == quotable);
  return 0;
}
