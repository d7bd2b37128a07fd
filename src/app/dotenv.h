#pragma once
// The optional ".env" file: settings for the process environment, read once at start.
//
// Dialect: one entry per line, KEY=value or KEY: value, optionally after "export "; blank lines and
// lines starting with "#" are comments; CR LF line ends are accepted. Keys are letters, digits, "_"
// and ".". Values:
//   'single quoted'  taken literally (may span lines);
//   "double quoted"  \n and \r become line feed and carriage return, any other \x becomes x, and
//                    variables are expanded (may span lines);
//   unquoted         trimmed; " #" starts a trailing comment; variables are expanded.
// $NAME and ${NAME} (NAME of A-Z, 0-9, "_") expand to the value of an entry defined earlier in the
// same file, or to nothing; the process environment is not consulted. \$ keeps a literal "$".

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orlane::app {

using DotEnvEntries = std::vector<std::pair<std::string, std::string>>;

// The file's entries in file order (a key may repeat; the later entry is the one that counts).
// Fails, naming the line, on a key with another character, a line without separator, or a quote
// that is never closed.
util::Result<DotEnvEntries> ParseDotEnv(std::string_view text);

// Reads `path` and sets each entry's variable unless the environment already has it. A missing
// or unreadable file, or one that does not parse, changes nothing. Not thread-safe (it changes
// the environment): call before any other thread starts.
void LoadDotEnv(const std::filesystem::path& path = ".env");

}  // namespace orlane::app
