/*
 * Parses the text in one forward pass. Line ends are normalised first; then Run skips blank and
 * comment lines and hands the others to Entry, which reads the key and lets Value take the rest,
 * over several lines if quoted. Between entries pos_ sits at the start of a line or at the end of
 * the text, and line_ moves with it for the error texts. Expand sees only entries already read, so
 * their order matters. LoadDotEnv then offers the last value of each key to the environment.
 */
#include "app/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace orlane::app {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
// Narrower than IsKeyChar: lower-case letters and dots may stand in a key but end a $ reference,
// so "$PORTx" is PORT followed by a plain x.
bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  util::Result<DotEnvEntries> Run() {
    while (pos_ < text_.size()) {
      const std::size_t line_end = LineEnd(pos_);
      std::string_view line = TrimBlanks(std::string_view(text_).substr(pos_, line_end - pos_));
      if (line.empty() || line.front() == '#') {
        Advance(line_end);
        continue;
      }
      if (util::Status entry = Entry(); !entry) return entry.error();
    }
    return std::move(entries_);
  }

 private:
  std::size_t LineEnd(std::size_t from) const {
    const std::size_t end = text_.find('\n', from);
    return end == std::string::npos ? text_.size() : end;
  }
  void Advance(std::size_t line_end) {
    line_ += 1;
    pos_ = line_end < text_.size() ? line_end + 1 : text_.size();
  }
  util::Error Invalid(std::string_view what) const {
    return util::Error(std::string(what) + " on line " + std::to_string(line_));
  }

  // One KEY=value entry starting on the current line.
  util::Status Entry() {
    const std::size_t line_end = LineEnd(pos_);
    std::string_view line = std::string_view(text_).substr(pos_, line_end - pos_);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    // The blank after the word is required: "exported=1" keeps its whole key.
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) {
      line.remove_prefix(6);
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    }
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) return Invalid("missing \"=\"");
    const std::string_view key = TrimBlanks(line.substr(0, separator));
    if (key.empty()) return Invalid("empty key");
    for (char c : key) {
      if (!IsKeyChar(c)) return Invalid("invalid character in key");
    }
    // line is a view into text_, so the pointer difference is its offset. For "export A=1" at the
    // start of the text, line begins at 7, the separator is at 1 within it, and the value starts
    // at 9.
    std::size_t value_start = static_cast<std::size_t>(line.data() - text_.data()) + separator + 1;
    while (value_start < line_end && IsBlank(text_[value_start])) ++value_start;

    util::Result<std::string> value = Value(value_start, line_end);
    if (!value) return value.error();
    // Copied for later lookups before the next statement moves the value away. A repeated key
    // overwrites here but is appended again to entries_.
    values_[std::string(key)] = *value;
    entries_.emplace_back(std::string(key), std::move(*value));
    return {};
  }

  // Reads the value at `start`; moves past the line (or lines) it takes.
  util::Result<std::string> Value(std::size_t start, std::size_t line_end) {
    const char quote = start < text_.size() ? text_[start] : '\0';
    if (quote != '\'' && quote != '"') {
      std::string_view raw = std::string_view(text_).substr(start, line_end - start);
      for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && IsBlank(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      Advance(line_end);
      return Expand(TrimBlanks(raw), false);
    }
    std::size_t close = start + 1;
    while (close < text_.size() && text_[close] != quote) {
      // Steps over the escaped character, so \" does not close the value. A backslash at the very
      // end can push close past the size, which the >= below catches.
      if (quote == '"' && text_[close] == '\\') ++close;
      ++close;
    }
    if (close >= text_.size()) return Invalid("unterminated quoted value");
    const std::string_view inner = std::string_view(text_).substr(start + 1, close - start - 1);
    // Advance counts the closing line alone, so line feeds inside the quotes are added here. The
    // unterminated case has returned before this and so names the line the quote opened on.
    for (char c : inner) line_ += c == '\n' ? 1 : 0;
    Advance(LineEnd(close));
    if (quote == '\'') return std::string(inner);
    return Expand(inner, true);
  }

  // Expands $NAME and ${NAME}; in double-quoted text also resolves backslash escapes.
  std::string Expand(std::string_view raw, bool double_quoted) const {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      // Outside double quotes only \$ is special; any other backslash stays in the value as
      // written.
      if (c == '\\' && i + 1 < raw.size()) {
        const char next = raw[i + 1];
        if (next == '$') {
          out.push_back('$');
          ++i;
          continue;
        }
        if (double_quoted) {
          out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
          ++i;
          continue;
        }
      }
      if (c == '$') {
        const bool braced = i + 1 < raw.size() && raw[i + 1] == '{';
        std::size_t name_start = i + (braced ? 2 : 1);
        std::size_t name_end = name_start;
        while (name_end < raw.size() && IsNameChar(raw[name_end])) ++name_end;
        const bool closed = !braced || (name_end < raw.size() && raw[name_end] == '}');
        // A reference without a name or its closing brace falls through and is kept as text, such
        // as "$" or "${AB".
        if (name_end > name_start && closed) {
          auto found = values_.find(std::string(raw.substr(name_start, name_end - name_start)));
          if (found != values_.end()) out += found->second;
          // Leaves i on the last character used, since the loop adds one. In "${AB}c" name_end is
          // 4, the brace, so c comes next; in "$ABc" it is 3, so i becomes 2.
          i = braced ? name_end : name_end - 1;
          continue;
        }
      }
      out.push_back(c);
    }
    return out;
  }

  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  DotEnvEntries entries_;
  std::map<std::string, std::string> values_;
};

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

util::Result<DotEnvEntries> ParseDotEnv(std::string_view text) { return Parser(NormalizeLineEnds(text)).Run(); }

void LoadDotEnv(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  std::ostringstream content;
  content << file.rdbuf();
  util::Result<DotEnvEntries> entries = ParseDotEnv(content.str());
  if (!entries) return;
  // Repeated keys are reduced first because the loop below leaves variables alone once they are
  // set: in file order, the first of two entries would win.
  std::map<std::string, std::string> last_values;
  for (const auto& [key, value] : *entries) last_values[key] = value;
  for (const auto& [key, value] : last_values) {
    if (std::getenv(key.c_str()) == nullptr) setenv(key.c_str(), value.c_str(), 0);
  }
}

}  // namespace orlane::app
