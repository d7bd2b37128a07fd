#pragma once
// How many processor cores this process may run on.

namespace orlane::util {

// The cores of this process's affinity mask (taskset, a container's cpuset), at least 1; the
// machine's core count when the mask cannot be read.
unsigned UsableCores();

}  // namespace orlane::util
