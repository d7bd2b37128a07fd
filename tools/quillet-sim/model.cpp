/*
 * Works out what a simulated machine reports (identity, hardware, measurements, packages, units,
 * journal lines) from a seed, an index and a time, hashed by Mix, so that little has to be stored.
 * MakeIdentity yields the seed, InitialState the few things that commands can change, and the
 * other builders combine these with the time they are given. The package and unit tables are
 * fixed, and a position in them is the key used in MachineState. Equal inputs give equal output; a
 * draw that reuses another's salt repeats its number.
 */
#include "model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace orlane::sim {

namespace sysinfo = background::sysinfo;

// Hashes three numbers into one without any state. Each input has its own multiplier, so swapping
// two arguments gives another result, and the shifts and multiplications after that spread every
// input bit over the whole word. Callers pass a small fixed salt to get separate draws from one
// seed. Changing a constant changes every machine of every fleet.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^
                    (c + 0x165667B19E3779F9ull) * 0xD6E8FEB86659FD93ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Returns a reference into `items`, so the array must outlive the use; the callers pass static
// tables.
template <class T, std::size_t N>
const T& Pick(const std::array<T, N>& items, std::uint64_t hash) {
  return items[hash % N];
}

double Seconds(util::TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A value between 0 and 1 that follows the time of day, with a phase of its own per seed.
double Daily(std::uint64_t seed, util::TimePoint now) {
  double day = 86400.0;
  // Shifts the curve by up to a day, so that the machines of a fleet do not all peak at the same
  // hour.
  double phase = static_cast<double>(seed % 86400);
  // The sine runs from -1 to 1; halving it and adding 0.5 brings it to the range 0 to 1.
  return 0.5 + 0.5 * std::sin(2 * std::numbers::pi * (Seconds(now) + phase) / day);
}

// Noise between -1 and 1 that changes every minute.
double Jitter(std::uint64_t seed, util::TimePoint now, std::uint64_t salt) {
  auto minute = static_cast<std::uint64_t>(Seconds(now) / 60);
  // The remainder is 0 to 2000, so 0 gives -1, 1500 gives 0.5 and 2000 gives 1. Different salts
  // give independent noise within the same minute.
  return static_cast<double>(Mix(seed, minute, salt) % 2001) / 1000.0 - 1.0;
}

// Roughly one machine in twelve runs hot: memory, disks and disk temperatures cross the alert limits.
bool RunsHot(std::uint64_t seed) { return Mix(seed, 77) % 12 == 0; }

// Two zero-padded groups of 16 digits make a fixed 32 characters; the buffer has one more for the
// terminator.
std::string Hex(std::uint64_t a, std::uint64_t b) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

// The version numbers, period and architecture are filled in for every entry by the last loop of
// Catalogue, so the defaults here do not reach a caller.
struct CatalogueEntry {
  std::string name;
  std::string summary;
  std::string architecture;
  int major = 1;
  int minor = 0;
  int period_hours = 24 * 30;  // how often its sources publish a new revision
  bool essential = false;
  bool library = false;
};

// Built on the first call and shared by all agents; the language makes that first call run once
// even when several threads arrive together. An entry's index identifies the package in overrides,
// revisions and draws, so inserting or reordering entries changes what every machine appears to
// have.
const std::vector<CatalogueEntry>& Catalogue() {
  static const std::vector<CatalogueEntry> catalogue = [] {
    struct Known {
      const char* name;
      const char* summary;
    };
    const Known known[] = {
        {"bash", "GNU Bourne Again SHell"},
        {"coreutils", "GNU core utilities"},
        {"openssl", "Secure Sockets Layer toolkit - cryptographic utility"},
        {"openssh-server", "secure shell (SSH) server, for secure access from remote machines"},
        {"openssh-client", "secure shell (SSH) client, for secure access to remote machines"},
        {"nginx", "small, powerful, scalable web/proxy server"},
        {"curl", "command line tool for transferring data with URL syntax"},
        {"wget", "retrieves files from the web"},
        {"git", "fast, scalable, distributed revision control system"},
        {"vim", "Vi IMproved - enhanced vi editor"},
        {"htop", "interactive processes viewer"},
        {"tmux", "terminal multiplexer"},
        {"systemd", "system and service manager"},
        {"udev", "/dev/ and hotplug management daemon"},
        {"apt", "commandline package manager"},
        {"dpkg", "Debian package management system"},
        {"tzdata", "time zone and daylight-saving time data"},
        {"ca-certificates", "Common CA certificates"},
        {"cron", "process scheduling daemon"},
        {"rsyslog", "reliable system and kernel logging daemon"},
        {"ufw", "program for managing a Netfilter firewall"},
        {"wireguard-tools", "fast, modern, secure kernel VPN tunnel (userland utilities)"},
        {"postgresql-15", "The World's Most Advanced Open Source Relational Database"},
        {"redis-server", "Persistent key-value database with network interface"},
        {"docker.io", "Linux container runtime"},
        {"containerd", "open and reliable container runtime"},
        {"python3", "interactive high-level object-oriented language"},
        {"perl", "Larry Wall's Practical Extraction and Report Language"},
        {"nodejs", "evented I/O for V8 javascript - runtime executable"},
        {"smartmontools", "control and monitor storage systems using S.M.A.R.T."},
        {"lsof", "utility to list open files"},
        {"rsync", "fast, versatile, remote (and local) file-copying tool"},
        {"unattended-upgrades", "automatic installation of security upgrades"},
        {"fail2ban", "ban hosts that cause multiple authentication errors"},
        {"chrony", "Versatile implementation of the Network Time Protocol"},
        {"sudo", "Provide limited super user privileges to specific users"},
        {"less", "pager program similar to more"},
        {"jq", "lightweight and flexible command-line JSON processor"},
        {"zstd", "fast lossless compression algorithm -- CLI tool"},
        {"gnupg", "GNU privacy guard - a free PGP replacement"},
        {"linux-image-amd64", "Linux for 64-bit PCs (meta-package)"},
        {"grub-pc", "GRand Unified Bootloader, version 2 (PC/BIOS version)"},
        {"iproute2", "networking and traffic control tools"},
        {"iptables", "administration tools for packet filtering and NAT"},
        {"netcat-openbsd", "TCP/IP swiss army knife"},
        {"dnsutils", "Transitional package for bind9-dnsutils"},
        {"haproxy", "fast and reliable load balancing reverse proxy"},
        {"certbot", "automatically configure HTTPS using Let's Encrypt"},
        {"prometheus-node-exporter", "Prometheus exporter for machine metrics"},
        {"mariadb-server", "MariaDB database server"},
    };
    const char* library_stems[] = {
        "ssl",      "curl",       "xml2",         "yaml",     "z",       "bz2",   "lzma",       "pcre2",    "ffi",
        "gmp",      "idn2",       "nghttp2",      "ssh",      "krb5",    "ldap",  "sasl2",      "sqlite3",  "systemd",
        "udev",     "uuid",       "blkid",        "mount",    "selinux", "acl",   "attr",       "cap2",     "seccomp",
        "apparmor", "audit",      "pam",          "nss",      "gnutls",  "tasn1", "p11-kit",    "hogweed",  "nettle",
        "zstd",     "lz4",        "brotli",       "jansson",  "json-c",  "event", "ev",         "uv",       "pq",
        "mariadb",  "readline",   "ncurses",      "tinfo",    "expat",   "png",   "jpeg",       "tiff",     "webp",
        "freetype", "fontconfig", "x11",          "xext",     "glib2.0", "dbus",  "python3.11", "perl5.36", "stdc++",
        "gcc-s",    "icu",        "boost-system", "protobuf", "grpc",    "re2",   "snappy",     "leveldb",  "rocksdb"};
    const char* suffixes[] = {"", "-dev", "-doc", "-utils", "-common"};
    std::vector<CatalogueEntry> entries;
    for (const Known& k : known) {
      CatalogueEntry e;
      e.name = k.name;
      e.summary = k.summary;
      // The size before the push is this entry's index, so the first twenty, from bash to rsyslog,
      // are essential: machines start with them installed. Reordering the table changes which ones
      // they are.
      e.essential = entries.size() < 20;
      entries.push_back(std::move(e));
    }
    int so = 0;
    for (const char* stem : library_stems) {
      for (const char* suffix : suffixes) {
        CatalogueEntry e;
        // `so` runs on across stems and suffixes, so the numbers do not line up with either:
        // libssl1, libssl2-dev, libssl3-doc, libssl4-utils, libssl1-common, then libcurl2.
        e.name = std::string("lib") + stem + std::to_string(1 + so % 4) + suffix;
        // suffix + 1 skips the dash: "-dev" gives "ssl library (dev files)", and an empty suffix
        // gives plain "ssl library".
        e.summary = std::string(stem) + " library" + (*suffix ? std::string(" (") + (suffix + 1) + " files)" : "");
        e.library = true;
        entries.push_back(std::move(e));
        ++so;
      }
    }
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      CatalogueEntry& e = entries[i];
      // No machine seed goes in, so all agents agree on each package's architecture, version and
      // release rhythm.
      std::uint64_t h = Mix(0xCA7A, i);
      e.architecture = (h % 7 == 0) ? "all" : "amd64";
      e.major = static_cast<int>(1 + h % 9);
      e.minor = static_cast<int>((h >> 8) % 30);
      // Different bits of the hash serve the minor number and the period. The remainder is 0 to
      // 59, so a package publishes every 3 to 62 days, and the period is never zero, which
      // LatestRevision divides by.
      e.period_hours = static_cast<int>(24 * (3 + (h >> 16) % 60));
    }
    return entries;
  }();
  return catalogue;
}

// All four messages must be given: JournalLine picks any of them, and a missing one would be a
// null pointer turned into a string.
struct UnitEntry {
  const char* name;
  const char* description;
  const char* type;
  const char* messages[4];
};

// A unit's position is its bit in units_running and units_enabled, and DefaultRunningUnits names
// some positions by number. Add new units at the end, and widen the 14-bit mask in InitialState
// with them; the masks have 32 bits, which limits the table.
const std::array<UnitEntry, 14> kUnits = {{
    {"ssh.service",
     "OpenBSD Secure Shell server",
     "service",
     {"Accepted publickey for deploy from 203.0.113.7 port 51724 ssh2", "Connection closed by 198.51.100.23 port 40022",
      "pam_unix(sshd:session): session opened for user deploy", "Received disconnect from 203.0.113.7 port 51724:11"}},
    {"nginx.service",
     "A high performance web server and a reverse proxy server",
     "service",
     {"Reloading A high performance web server...", "Reloaded A high performance web server.",
      "worker process 1234 exited with code 0", "signal process started"}},
    {"cron.service",
     "Regular background program processing daemon",
     "service",
     {"(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)", "pam_unix(cron:session): session closed",
      "(CRON) INFO (pidfile fd = 3)", "(root) CMD ([ -x /etc/init.d/anacron ] && anacron -s)"}},
    {"systemd-journald.service",
     "Journal Service",
     "service",
     {"Journal started", "System Journal is 96.0M, max 4.0G, 3.9G free.", "Rotating system journal.",
      "Time spent on flushing to /var/log/journal is 2.113ms."}},
    {"docker.service",
     "Docker Application Container Engine",
     "service",
     {"Container started", "Container health status: healthy", "ignoring event: topic=/tasks/delete",
      "Layer pulled from registry"}},
    {"containerd.service",
     "containerd container runtime",
     "service",
     {"shim disconnected", "loading plugin io.containerd.runtime.v2.task", "cleaning up dead shim",
      "starting signal loop"}},
    {"postgresql@15-main.service",
     "PostgreSQL Cluster 15-main",
     "service",
     {"checkpoint starting: time", "checkpoint complete: wrote 312 buffers", "automatic vacuum of table",
      "database system is ready to accept connections"}},
    {"redis-server.service",
     "Advanced key-value store",
     "service",
     {"Background saving started", "DB saved on disk", "100 changes in 300 seconds. Saving...",
      "Background saving terminated with success"}},
    {"ufw.service",
     "Uncomplicated firewall",
     "service",
     {"Starting Uncomplicated firewall...", "Finished Uncomplicated firewall.", "Firewall reloaded",
      "Skipping IPv6 rules"}},
    {"chrony.service",
     "chrony, an NTP client/server",
     "service",
     {"Selected source 192.0.2.10 (2.debian.pool.ntp.org)", "System clock wrong by 0.000213 seconds",
      "Source 192.0.2.11 replaced with 192.0.2.12", "Can't synchronise: no selectable sources"}},
    {"fail2ban.service",
     "Fail2Ban Service",
     "service",
     {"[sshd] Found 198.51.100.23", "[sshd] Ban 198.51.100.23", "[sshd] Unban 198.51.100.23", "Server ready"}},
    {"apt-daily.timer",
     "Daily apt download activities",
     "timer",
     {"Started Daily apt download activities.", "apt-daily.timer: Adding 7h 12min random time.",
      "Triggering apt-daily.service", "Timer elapsed"}},
    {"logrotate.timer",
     "Daily rotation of log files",
     "timer",
     {"Started Daily rotation of log files.", "logrotate.timer: Adding 35min random time.",
      "Triggering logrotate.service", "Timer elapsed"}},
    {"wg-quick@wg0.service",
     "WireGuard via wg-quick(8) for wg0",
     "service",
     {"[#] ip link add wg0 type wireguard", "[#] wg setconf wg0 /dev/fd/63",
      "[#] ip -4 address add 10.8.0.2/24 dev wg0", "[#] ip link set mtu 1420 up dev wg0"}},
}};

}  // namespace

// The same fleet seed and index give the same machine in every run, its token included, so a
// restarted fleet still matches what a server stored about it.
MachineIdentity MakeIdentity(std::uint64_t fleet_seed, std::uint32_t index, std::string hoster) {
  static const std::array<const char*, 10> roles = {"web",   "db",   "cache", "worker",  "proxy",
                                                    "build", "mail", "vpn",   "monitor", "app"};
  static const std::array<const char*, 6> sites = {"fra", "ams", "par", "lon", "nyc", "sin"};
  MachineIdentity identity;
  identity.seed = Mix(fleet_seed, index, 0x5EED);
  // The id and the token come from four separate draws, so neither repeats a part of the other.
  identity.machine_id = Hex(Mix(identity.seed, 1), Mix(identity.seed, 2));
  identity.token = Hex(Mix(identity.seed, 3), Mix(identity.seed, 4));
  char hostname[64];
  // The number is the index plus one, so agent 0 may be web-fra-00001. It keeps host names apart
  // even when role and site are the same.
  std::snprintf(hostname, sizeof hostname, "%s-%s-%05u", Pick(roles, Mix(identity.seed, 5)),
                Pick(sites, Mix(identity.seed, 6)), index + 1);
  identity.hostname = hostname;
  identity.hoster = std::move(hoster);
  return identity;
}

// The ages come from the seed but are counted back from `now`, so a fleet started later has the
// same uptimes at its start, not the same boot times.
MachineState InitialState(const MachineIdentity& identity, util::TimePoint now) {
  MachineState state;
  // From one hour to just over 90 days ago.
  state.boot_time = now - std::chrono::seconds(3600 + Mix(identity.seed, 10) % (90 * 86400));
  // Less than 21 days ago. Packages that published a revision since then show an update from the
  // start.
  state.upgraded_at = now - std::chrono::hours(Mix(identity.seed, 11) % (21 * 24));
  state.power_cycles = static_cast<std::uint32_t>(5 + Mix(identity.seed, 12) % 200);
  state.units_running = DefaultRunningUnits(identity);
  // A running unit starts out enabled as well; the draw enables some stopped ones in addition. The
  // mask 0x3FFF covers the 14 units of the table.
  state.units_enabled = state.units_running | static_cast<std::uint32_t>(Mix(identity.seed, 13) & 0x3FFF);
  return state;
}

// Hardware comes from the seed alone, measurements from the seed and `now`, and only the uptime
// and the power cycle count from the state. Within one minute the noise stands still, so two
// requests close together differ only slightly.
sysinfo::SystemInformation MakeSystemInformation(const MachineIdentity& identity, const MachineState& state,
                                                 util::TimePoint now) {
  static const std::array<const char*, 4> intel = {
      "Intel(R) Xeon(R) Gold 6230R CPU @ 2.10GHz", "Intel(R) Xeon(R) E-2388G CPU @ 3.20GHz",
      "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel Xeon Processor (Icelake)"};
  static const std::array<const char*, 3> amd = {"AMD EPYC 7543P 32-Core Processor",
                                                 "AMD Ryzen 9 5950X 16-Core Processor", "AMD EPYC-Milan Processor"};
  static const std::array<std::pair<const char*, const char*>, 4> systems = {{
      {"Debian GNU/Linux", "12 (bookworm)"},
      {"Ubuntu", "22.04.4 LTS (Jammy Jellyfish)"},
      {"Ubuntu", "24.04.1 LTS (Noble Numbat)"},
      {"Debian GNU/Linux", "11 (bullseye)"},
  }};
  const std::uint64_t seed = identity.seed;
  const bool hot = RunsHot(seed);
  const double load = Daily(seed, now);

  sysinfo::SystemInformation info;
  info.MachineId = identity.machine_id;
  info.Hoster = identity.hoster;
  info.Hostname = identity.hostname;
  // Shifts of 0 to 5 give powers of two from 2 to 64 GiB.
  info.Ram = (2ull << (Mix(seed, 20) % 6)) * kGiB;
  info.Uptime =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - state.boot_time).count());

  const bool is_amd = Mix(seed, 21) % 2 == 0;
  info.Cpu.Vendor = is_amd ? "AuthenticAMD" : "GenuineIntel";
  info.Cpu.Model = is_amd ? Pick(amd, Mix(seed, 22)) : Pick(intel, Mix(seed, 22));
  info.Cpu.Architecture = Mix(seed, 23) % 10 == 0 ? "aarch64" : "x86_64";
  // Shifts of 0 to 3 give 2, 4, 8 or 16 cores.
  info.Cpu.CoreCount = static_cast<std::int64_t>(2ull << (Mix(seed, 24) % 4));
  const double base_clock = 2000 + static_cast<double>(Mix(seed, 25) % 1600);
  for (std::int64_t core = 0; core < info.Cpu.CoreCount; ++core) {
    // The load moves all cores together, while the salt 100 + core gives each its own noise. With
    // a base of 3000 and a load of 0.5 the clocks lie between 3150 and 3250.
    double clock = std::round(base_clock + 400 * load + 50 * Jitter(seed, now, 100 + core));
    info.Cpu.Cores.push_back({clock, "cpu" + std::to_string(core)});
  }
  const auto& system = Pick(systems, Mix(seed, 26));
  info.Os.Name = system.first;
  info.Os.Version = system.second;

  char ip[64];
  // The last byte is drawn from 1 to 254, which avoids the values 0 and 255.
  std::snprintf(ip, sizeof ip, "10.%u.%u.%u", static_cast<unsigned>(Mix(seed, 30) % 256),
                static_cast<unsigned>(Mix(seed, 31) % 256), static_cast<unsigned>(1 + Mix(seed, 32) % 254));
  char ip6[64];
  std::snprintf(ip6, sizeof ip6, "2001:db8:%x:%x::%x", static_cast<unsigned>(Mix(seed, 33) % 0xffff),
                static_cast<unsigned>(Mix(seed, 34) % 0xffff), static_cast<unsigned>(1 + Mix(seed, 35) % 0xfffe));
  char mac[32];
  std::uint64_t m = Mix(seed, 36);
  std::snprintf(mac, sizeof mac, "52:54:00:%02x:%02x:%02x", static_cast<unsigned>(m & 0xff),
                static_cast<unsigned>((m >> 8) & 0xff), static_cast<unsigned>((m >> 16) & 0xff));
  info.Interfaces.push_back({{"127.0.0.1", "::1"}, "00:00:00:00:00:00", "lo"});
  info.Interfaces.push_back({{ip, ip6, std::string("fe80::5054:ff:fe") + (mac + 12)}, mac, "eth0"});
  if (Mix(seed, 37) % 3 == 0) info.Interfaces.push_back({{"172.17.0.1"}, "02:42:ac:11:00:01", "docker0"});

  const bool nvme = Mix(seed, 40) % 2 == 0;
  const bool virtual_disk = Mix(seed, 41) % 4 == 0;
  // Shifts of 0 to 4 give 64 GiB to 1 TiB.
  const std::uint64_t disk_size = (64ull << (Mix(seed, 42) % 5)) * kGiB;
  // Being virtual takes precedence, so the NVMe draw counts only for physical disks.
  const std::string disk = virtual_disk ? "vda" : nvme ? "nvme0n1" : "sda";
  // Linux puts a "p" between an NVMe disk's name and the partition number, hence nvme0n1p1 but
  // sda1 and vda1.
  const std::string part_prefix = nvme && !virtual_disk ? disk + "p" : disk;
  // The root partition leaves 1 GiB free and the second one takes half of that, so together they
  // fit on the disk.
  info.Partitions.push_back({"/dev/" + part_prefix + "1", static_cast<std::int64_t>(disk_size - kGiB), "ext4", "/"});
  info.Partitions.push_back({"/dev/" + part_prefix + "2", static_cast<std::int64_t>(kGiB / 2), "vfat", "/boot/efi"});
  if (Mix(seed, 43) % 5 == 0)
    info.Partitions.push_back(
        {"overlay", static_cast<std::int64_t>(disk_size / 4), "overlay", "/var/lib/docker/overlay2"});

  sysinfo::BlockDevice device;
  device.Name = disk;
  device.Capacity = disk_size;
  // A virtual disk keeps the type's defaults for these fields and gets no temperature further
  // down.
  if (!virtual_disk) {
    device.Family = nvme ? "Samsung NVMe SSD" : "Western Digital Red";
    device.Model = nvme ? "SAMSUNG MZVL2512HCJQ-00B00" : "WDC WD40EFRX-68N32N0";
    // The first 16 digits come from the first argument, so the 13 taken here are all drawn and the
    // 0 plays no part.
    device.SerialNumber = "S" + Hex(Mix(seed, 44), 0).substr(0, 13);
    // About one physical disk in forty reports a failed SMART status.
    device.SmartStatus = Mix(seed, 45) % 40 != 0;
    device.RotationPerMinute = nvme ? 0u : 5400u;
    device.DriveType = nvme ? "SSD" : "HDD";
    // Both limits use the scale of health.Temperature below. A hot machine's disk runs between
    // 49000 and 63000, so it can pass 55000 and 60000 but not 70000; other machines stay at 45000
    // or less.
    device.WarningTemperature = nvme ? 70000 : 55000;
    device.CriticalTemperature = nvme ? 80000 : 60000;
  }
  info.BlockDevices.push_back(device);

  sysinfo::DataPoint& point = info.DataPoint;
  point.Timestamp = now;
  point.ServerId = identity.machine_id;
  const double ram_base = hot ? 0.78 : 0.25 + static_cast<double>(Mix(seed, 50) % 40) / 100;
  // A hot machine uses 0.76 to 0.97 of its memory over the day, any other 0.23 to 0.78 depending
  // on its base.
  double ram_ratio = std::clamp(ram_base + (hot ? 0.17 : 0.12) * load + 0.02 * Jitter(seed, now, 51), 0.05, 0.99);
  point.RamTotal = info.Ram;
  point.RamUsed = static_cast<std::uint64_t>(static_cast<double>(info.Ram) * ram_ratio);
  // Computed as the rest, so that used and available add up to the total exactly; swap is done the
  // same way.
  point.RamAvailable = point.RamTotal - point.RamUsed;
  point.SwapTotal = info.Ram / 2;
  // Swap use goes from 0.60 to 0.95 on a hot machine and from 0.02 to 0.07 on the others.
  double swap_ratio = hot ? std::clamp(0.6 + 0.35 * load, 0.0, 0.98) : 0.02 + 0.05 * load;
  point.SwapUsed = static_cast<std::uint64_t>(static_cast<double>(point.SwapTotal) * swap_ratio);
  point.SwapAvailable = point.SwapTotal - point.SwapUsed;
  // Multiplying by 10, rounding and dividing again keeps one decimal.
  point.CpuTemperature = static_cast<float>(std::round((38 + 30 * load + 2 * Jitter(seed, now, 52)) * 10) / 10);
  // A hot machine starts at 70, the others at 5 to 34. Load and noise can take 70 to 103, which is
  // why the sum is clamped.
  const double cpu_base = hot ? 70 : 5 + static_cast<double>(Mix(seed, 53) % 30);
  for (const auto& core : info.Cpu.Cores) {
    // The length and last character of the id make the salt: cpu1 and cpu11 differ in length,
    // cpu10 and cpu11 in the last digit. With at most 16 cores no two share both.
    double usage =
        std::clamp(cpu_base + 25 * load + 8 * Jitter(seed, now, Mix(core.Id.size(), core.Id.back())), 0.0, 100.0);
    point.Cpus.push_back({static_cast<float>(std::round(usage * 10) / 10), core.Id});
  }
  // Disks fill slowly over the weeks and are emptied again now and then.
  const double weeks = Seconds(now) / (7 * 86400.0);
  // The fraction of `weeks` climbs from 0 to 1 and drops back each week, so usage follows a
  // sawtooth.
  for (const auto& partition : info.Partitions) {
    std::uint64_t h = Mix(seed, 60, partition.Name.size());
    // The root of a hot machine fills from 0.80 to 0.95 in a week; other partitions start between
    // 0.20 and 0.59 and gain 0.10.
    double fill = (hot && partition.Mountpoint == "/")
                      ? 0.8 + 0.15 * (weeks - std::floor(weeks))
                      : 0.2 + static_cast<double>(h % 40) / 100 + 0.1 * (weeks - std::floor(weeks));
    auto total = static_cast<std::uint64_t>(partition.Size);
    auto used = static_cast<std::uint64_t>(static_cast<double>(total) * std::clamp(fill, 0.0, 0.99));
    point.Disks.push_back({total - used, total, used, partition.Name});
  }
  sysinfo::BlockDeviceDataPoint health;
  health.Device = device.Name;
  if (!virtual_disk)
    health.Temperature = static_cast<std::int64_t>((hot ? 50000 : 32000) + 12000 * load + 1000 * Jitter(seed, now, 61));
  // The first part goes up by one each hour; the second is fixed per machine, so that disks do not
  // all show the same age.
  health.PowerOnTime = static_cast<std::uint64_t>(Seconds(now) / 3600) % 50000 + Mix(seed, 62) % 20000;
  // Taken from the state, so every reboot becomes visible here.
  health.PowerCycleCount = state.power_cycles;
  point.BlockDevices.push_back(health);
  return info;
}

// Stretches the time since `start` by `speed`: at speed 24, one hour after `start` counts as a
// full day of releases. Times up to `start` are returned unchanged, so the two clocks agree at
// that point.
util::TimePoint ReleaseClock::At(util::TimePoint now) const {
  if (speed == 1 || now <= start) return now;
  // Computed in seconds; a release time beyond half of what the clock can count from `start`
  // (centuries away) stays there instead of overflowing.
  using Seconds = std::chrono::duration<double>;
  const double ahead =
      std::min(Seconds(now - start).count() * speed, Seconds(util::TimePoint::max() - start).count() / 2);
  return start + std::chrono::duration_cast<util::TimePoint::duration>(Seconds(ahead));
}

// Counts the periods since the epoch, shifted by an offset per package so that packages with equal
// periods do not publish together. With a period of 72 hours and an offset of 10, hour 720 gives
// 730 / 72 = 10, and revision 11 appears at hour 782. No machine seed is involved, so all agents
// see the same releases. `index` is not checked and must lie within the catalogue.
std::int64_t LatestRevision(std::uint32_t index, util::TimePoint now) {
  const CatalogueEntry& entry = Catalogue()[index];
  double hours =
      Seconds(now) / 3600 + static_cast<double>(Mix(index, 70) % static_cast<std::uint64_t>(entry.period_hours));
  // The remainder limits revisions to 99999, so the part after the dash in VersionText goes no
  // higher than 100.
  return static_cast<std::int64_t>(hours / entry.period_hours) % 100000;
}

// Splits the revision so that each one gets its own text: major 3, minor 7 and revision 2345 give
// 3.7.345-3.
std::string VersionText(std::uint32_t index, std::int64_t revision) {
  const CatalogueEntry& entry = Catalogue()[index];
  return std::to_string(entry.major) + "." + std::to_string(entry.minor) + "." + std::to_string(revision % 1000) + "-" +
         std::to_string(1 + revision / 1000);
}

// Rebuilds the whole list on every call from the seed, the state and the time. Entry i of the
// result is catalogue entry i, which AnswerPackages relies on when it looks packages up by index.
std::vector<PackageView> MakePackages(const MachineIdentity& identity, const MachineState& state, util::TimePoint now) {
  const auto& catalogue = Catalogue();
  const char* source = Mix(identity.seed, 26) % 2 == 0 ? "bookworm/main" : "jammy-updates/main";
  std::vector<PackageView> packages;
  packages.reserve(catalogue.size());
  for (std::uint32_t i = 0; i < catalogue.size(); ++i) {
    const CatalogueEntry& entry = catalogue[i];
    PackageView p;
    p.index = i;
    p.name = entry.name;
    p.summary = entry.summary;
    p.source = source;
    p.architecture = entry.architecture;
    const std::int64_t latest = LatestRevision(i, now);
    p.most_recent_version = VersionText(i, latest);
    // Without an override, a package has the revision that was current at the machine's last full
    // upgrade.
    std::int64_t installed_revision = LatestRevision(i, state.upgraded_at);
    // Essential packages are always there at first; each other one is installed on about 70 of 100
    // machines.
    p.is_installed = entry.essential || Mix(identity.seed, 80, i) % 100 < 70;
    // An override from an earlier transaction replaces both the draw and the revision, so even an
    // essential package can be removed.
    if (auto o = state.packages.find(i); o != state.packages.end()) {
      p.is_installed = o->second.installed;
      installed_revision = o->second.revision;
    }
    // A package that is not installed keeps the defaults for these fields, so its override's
    // revision is not shown.
    if (p.is_installed) {
      p.installed_version = VersionText(i, installed_revision);
      // Compares revision numbers, not version texts, where "9" would sort after "10".
      p.has_update = installed_revision < latest;
      // About two in three installed libraries count as pulled in by another package; the named
      // packages never do.
      p.is_auto_installed = entry.library && Mix(identity.seed, 81, i) % 3 != 0;
    }
    packages.push_back(std::move(p));
  }
  return packages;
}

std::string PackagesJson(const std::vector<PackageView>& packages) {
  util::JsonWriter w;
  util::WriteJson(w, packages);
  return w.Take();
}

// Searches for the exact name; the index it returns can be used with LatestRevision, VersionText
// and the list from MakePackages.
std::optional<std::uint32_t> FindPackage(std::string_view name) {
  const auto& catalogue = Catalogue();
  for (std::uint32_t i = 0; i < catalogue.size(); ++i) {
    if (catalogue[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<protocol::SystemdUnit> MakeUnits(const MachineState& state) {
  std::vector<protocol::SystemdUnit> units;
  // Bit i of each mask belongs to table entry i, the same bit that AnswerSystemctl sets and
  // clears.
  for (std::uint32_t i = 0; i < kUnits.size(); ++i) {
    units.push_back({kUnits[i].name, kUnits[i].description, kUnits[i].type, (state.units_running >> i & 1) != 0,
                     (state.units_enabled >> i & 1) != 0});
  }
  return units;
}

std::optional<std::uint32_t> FindUnit(std::string_view name) {
  for (std::uint32_t i = 0; i < kUnits.size(); ++i) {
    if (name == kUnits[i].name) return i;
  }
  return std::nullopt;
}

std::uint32_t DefaultRunningUnits(const MachineIdentity& identity) {
  // ssh, cron, journald, ufw and chrony always run; the others by machine.
  std::uint32_t always = 1u | 1u << 2 | 1u << 3 | 1u << 8 | 1u << 9;
  // The mask keeps one random bit per table entry, so each unit outside the fixed set runs on
  // about half of the machines.
  return always | static_cast<std::uint32_t>(Mix(identity.seed, 90) & ((1u << kUnits.size()) - 1));
}

// The message and priority depend on the machine, the unit and `step`; `time` is only stamped on.
// Asking again for the same step therefore gives the same text, which keeps repeated listings
// consistent.
protocol::JournalEntry JournalLine(const MachineIdentity& identity, std::string_view unit, std::int64_t step,
                                   util::TimePoint time) {
  std::optional<std::uint32_t> index = FindUnit(unit);
  // An unknown unit hashes as 99, a value no table position reaches.
  std::uint64_t h = Mix(identity.seed, static_cast<std::uint64_t>(step), index.value_or(99));
  protocol::JournalEntry entry;
  entry.Timestamp = time;
  // The test for 17 comes first, so a hash divisible by both 17 and 53 gets 4. About one line in
  // 17 gets 4, roughly one in 53 of the rest gets 3, and the others get 6.
  entry.Priority = h % 17 == 0 ? 4 : h % 53 == 0 ? 3 : 6;
  // An unknown unit is not an error here: each of its entries carries the "no entries" text after
  // the unit's name.
  entry.Message = index ? kUnits[*index].messages[h % 4] : std::string(unit) + ": no entries";
  return entry;
}

}  // namespace orlane::sim
