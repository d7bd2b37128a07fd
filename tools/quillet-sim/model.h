#pragma once
// What a simulated machine looks like: its inventory, measurements, packages, units and
// journals. Everything is computed from the agent's seed and the clock, so an agent keeps only
// a few fields of its own; measurements move with the time of day and some machines run hot.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "background/sysinfo_payload.h"
#include "protocol/messages.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::sim {

using Clock = std::chrono::system_clock;

// A well mixed 64-bit hash of the values.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0);

// A package change made by a transaction, overriding what the seed gives.
struct PackageOverride {
  bool installed = false;
  std::int64_t revision = 0;  // installed revision
};

// The changing part of one machine.
struct MachineState {
  util::TimePoint boot_time;
  util::TimePoint upgraded_at;  // last full upgrade: packages installed then are at that revision
  std::uint32_t power_cycles = 0;
  std::map<std::uint32_t, PackageOverride> packages;  // by catalogue index
  std::uint32_t units_running = 0;                    // bit per unit of the unit catalogue
  std::uint32_t units_enabled = 0;
};

struct MachineIdentity {
  std::uint64_t seed = 0;
  std::string machine_id;
  std::string token;
  std::string hostname;
  std::string hoster;
};

MachineIdentity MakeIdentity(std::uint64_t fleet_seed, std::uint32_t index, std::string hoster);
MachineState InitialState(const MachineIdentity& identity, util::TimePoint now);

background::sysinfo::SystemInformation MakeSystemInformation(const MachineIdentity& identity, const MachineState& state,
                                                             util::TimePoint now);

// One package as the agent reports it.
struct PackageView {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> installed_version;
  std::string most_recent_version;
  bool has_update = false;
  bool is_auto_installed = false;
  bool is_installed = false;
  std::string summary;
  std::string source;
  std::string architecture;
};
// The index is not part of the JSON; a package that is not installed has no installedVersion.
constexpr auto FieldsOf(const PackageView* /*record*/) {
  return std::tuple{util::JsonField("name", &PackageView::name),
                    util::JsonField("installedVersion", &PackageView::installed_version, util::FieldOmittedWhenAbsent),
                    util::JsonField("mostRecentVersion", &PackageView::most_recent_version),
                    util::JsonField("hasUpdate", &PackageView::has_update),
                    util::JsonField("isAutoInstalled", &PackageView::is_auto_installed),
                    util::JsonField("isInstalled", &PackageView::is_installed),
                    util::JsonField("summary", &PackageView::summary),
                    util::JsonField("source", &PackageView::source),
                    util::JsonField("architecture", &PackageView::architecture)};
}

// The machine's package list (installed and available), in catalogue order.
std::vector<PackageView> MakePackages(const MachineIdentity& identity, const MachineState& state, util::TimePoint now);
// The JSON array of the package list.
std::string PackagesJson(const std::vector<PackageView>& packages);
// The catalogue index of a package name.
std::optional<std::uint32_t> FindPackage(std::string_view name);
// The clock of the package sources: from `start` on it runs `speed` times as fast as the real
// one, so that a demonstration fleet sees new revisions within minutes; before `start` both agree,
// which keeps every earlier upgrade time valid.
struct ReleaseClock {
  util::TimePoint start = Clock::now();
  double speed = 1;

  util::TimePoint At(util::TimePoint now) const;
};

// The revision the package's sources offer at that time (of the release clock).
std::int64_t LatestRevision(std::uint32_t index, util::TimePoint now);
std::string VersionText(std::uint32_t index, std::int64_t revision);

// The systemd units every machine has, in order; the state bits index into this list.
std::vector<protocol::SystemdUnit> MakeUnits(const MachineState& state);
std::optional<std::uint32_t> FindUnit(std::string_view name);
std::uint32_t DefaultRunningUnits(const MachineIdentity& identity);

// The journal line of a unit for one instant (one line per journal step).
protocol::JournalEntry JournalLine(const MachineIdentity& identity, std::string_view unit, std::int64_t step,
                                   util::TimePoint time);

}  // namespace orlane::sim
