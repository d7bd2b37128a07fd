#pragma once
// What /proc tells about a process and the machine's TCP connections, for tests and benchmarks
// that watch a server from the outside.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orlane::test {

// IPv4 connections of this network namespace whose far end is host:port and that a process still
// holds open, whatever their state (a client that half-closed after its request is in
// FIN_WAIT2); a socket its process has closed is orphaned and no longer counted, nor is the
// listener's own side.
int OpenConnectionsTo(const std::string& host, std::uint16_t port);

// Open file descriptors of the process (sockets included), or -1 when it cannot be read.
int OpenDescriptors(pid_t pid);

// Resident memory of the process in bytes (VmRSS), or 0 when it cannot be read.
double ResidentBytes(pid_t pid);

// Processor time the process has used so far (user and system), in seconds.
double CpuSeconds(pid_t pid);

}  // namespace orlane::test
