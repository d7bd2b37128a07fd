#pragma once
// Cuts one fuzz input into what a target needs: single bytes for choices, pieces whose length
// the input states, and the rest. Reading past the end gives zeros and empty pieces, so every
// input, however short, is usable.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }

  // A length byte, then up to that many bytes.
  std::string_view Piece() {
    std::size_t length = std::min<std::size_t>(Byte(), rest_.size());
    std::string_view piece = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return piece;
  }

  std::string_view Rest() {
    std::string_view rest = rest_;
    rest_ = {};
    return rest;
  }

 private:
  std::string_view rest_;
};
