#pragma once
// Handing memory that a burst of work has freed back to the system.

namespace orlane::util {

// Returns the heap's free pages to the operating system, so that the resident size after a
// fleet-wide run drops back to what the process still uses instead of staying at the run's
// peak until the next one. Takes a few milliseconds for a heap of a few hundred MiB; does
// nothing where the C library has no such call.
void ReturnFreedMemory();

}  // namespace orlane::util
