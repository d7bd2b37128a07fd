/*
 * Keeps header fields in one array and finds them by scanning it from the front, comparing names
 * byte by byte. Get and Values hand out views into the stored strings, which hold only until the
 * map changes. Del moves removed fields behind the live ones, and Add fills those spare entries
 * before it lets the array grow.
 */
#include "http/header_map.h"

#include <algorithm>

namespace orlane::http {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& [key, value] : Fields()) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : Fields()) {
    if (EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

bool HeaderMap::Has(std::string_view name) const {
  auto fields = Fields();
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// The new field goes to the end. `name` and `value` must not view into this map, whose strings Del
// moves and Add overwrites.
void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[size_++];
  field.first.assign(name);
  field.second.assign(value);
}

void HeaderMap::Del(std::string_view name) {
  // The removed fields move behind the kept ones (swapped, so no memory is lost), in order.
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (EqualsIgnoreCase(fields_[i].first, name)) continue;
    // Deleting X from [A, X, B] swaps to [A, B, X].
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  size_ = kept;
}

}  // namespace orlane::http
