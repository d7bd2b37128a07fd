#pragma once
// An ordered list of HTTP header fields with case-insensitive names.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlane::http {

// True when a and b are equal ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Header fields in the order they were added. Names compare without regard to case; values are
// kept as given. Clear() keeps the memory of the fields for the ones added next, so a map reused
// for one request after the other stops allocating. Not safe for concurrent modification.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value of the fields named `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every field named `name` by one field with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Del(std::string_view name);
  // Removes every field.
  void Clear() { size_ = 0; }

  std::span<const Field> Fields() const { return {fields_.data(), size_}; }
  bool Empty() const { return size_ == 0; }

 private:
  // The first size_ entries are the fields; the ones after them are spare, kept for their memory.
  std::vector<Field> fields_;
  size_t size_ = 0;
};

}  // namespace orlane::http
