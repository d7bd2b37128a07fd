/*
 * Reads counts and usage figures from the text files and directories under /proc. Each call opens
 * its source afresh and keeps nothing, so a result is a snapshot.
 */
#include "support/proc_stats.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orlane::test {

int OpenConnectionsTo(const std::string& host, std::uint16_t port) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return 0;
  // /proc/net/tcp writes the address as the 32-bit value in memory order and the port in host order.
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", address.s_addr, port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds column titles.
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote == wanted && inode != "0") ++count;
  }
  return count;
}

int OpenDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..". When pid is the calling process, the descriptor opendir itself holds is
    // counted too.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

double ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib * 1024;
    }
    // Drops the rest of the line, so the next word read is a key again.
    status.ignore(4096, '\n');
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The text after ") " begins with field 3, the state; fields 14 and 15 are user and system time
  // in clock ticks. At 100 ticks a second, 250 and 50 give 3 seconds.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace orlane::test
