#include "util/memory.h"

#include <cstdlib>  // names the C library (__GLIBC__) before it is asked about

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orlane::util {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace orlane::util
