#pragma once
// Random (version 4) UUIDs from the operating system's random source.

#include <string>

namespace orlane::util {

// A new random UUID in canonical form: 36 lower-case characters with hyphens.
// Thread-safe. Aborts only if the random source fails (it does not on Linux).
std::string NewUuid();

}  // namespace orlane::util
