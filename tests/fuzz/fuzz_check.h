#pragma once
// A property that a fuzz target checks on every input, beyond "does not crash". When it does
// not hold, the program aborts with the property's text: libFuzzer keeps the input as a
// reproducer, and the corpus replay test fails on it.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
