/*
 * Turns the command line of the fleet simulator into an Options value or an error text, and later
 * decides which agents a requested fault hits. ParseOptions walks the arguments once, from left to
 * right, and stops at the first error; fault arguments go through ParseFault, which produces one
 * FaultRule for each. Those rules hold only a selection, not a list of agents: FaultRule::Applies
 * evaluates it for one agent index at a time. Its answer depends on nothing but the rule, the
 * fleet seed and the index, so the same command line gives the same faulty agents.
 */
#include "options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "util/env.h"

namespace orlane::sim {

// Nothing ties this text to the parser: a new option or a changed limit, such as the 1 to 10000 of
// --release-speed, has to be edited both here and in ParseOptions.
const char* const kUsage = R"(Usage: quillet-sim [options]

Simulates a fleet of quillet agents in one process. Every agent listens on an address of its
own (127.x.y.z), answers the quillet protocol as a managed machine would, and keeps what it is
told: package transactions change its package list, unit commands its units, firewall and
WireGuard updates are kept, a reboot takes it away for a while, a shutdown for good. Its
measurements follow the time of day; about one machine in twelve runs hot and crosses the
alert limits. The same seed always gives the same machines, ids and tokens.

Options:
  --agents N              number of agents (default 1)
  --address A             address of the first agent (default 127.1.0.1); the others take the
                          following addresses, skipping those that end in .0 or .255
  --port P                port every agent listens on (default 19120; 0: a free port each)
  --seed S                fleet seed (default 1)
  --hoster TEXT           hoster the agents report and enrol with (default "simulated")
  --threads N             event-loop threads (default 1)
  --fault NAME=WHICH      switch a fault on for some agents (repeatable). WHICH is "all", a
                          share such as "10%", or indexes and ranges such as "0,4,10-19".
                          NAME is one of:
                            refuse-v3     answer system information under V3 with an error
                            close         close the connection without an answer
                            bad-status    answer with a malformed status line
                            bad-json      answer data requests with invalid JSON
                            never-answer  keep the connection open and say nothing
                            slow          wait --slow-delay before answers and streamed lines
                            drop-stream   stop streams halfway, without "201 FIN"
                            long-line     start data answers with one line of --long-line
                                          bytes
                            refuse-transactions
                                          answer package transactions (install, remove,
                                          update) with an error status
  --slow-delay MS         delay of the slow fault (default 2000)
  --step-delay MS         time between output lines of package transactions (default 100)
  --journal-interval MS   time between new lines of a followed journal (default 1000)
  --reboot-time MS        how long a rebooting agent is away (default 5000)
  --silent-hold MS        how long a never-answering agent holds a connection (default 600000)
  --release-speed F       package sources publish new revisions F times as often as usual
                          (1 to 10000; default 1: every package every few days or weeks),
                          counted from the simulator's start; e.g. 1000 lets new updates
                          appear on every machine within minutes
  --long-line BYTES       length of the long-line fault's line (default 1 GiB + 1 MiB, more
                          than the server accepts; e.g. 104857600 for a 100 MiB line it reads)
  --enroll URL            enrol every agent with the server at URL (POST URL/api/server/enroll)
                          while already answering quillet requests, once the server
                          answers at all (it waits up to two minutes for it)
  --registration-key KEY  the server's registration key (default: $REGISTRATION_KEY)
  --enroll-parallel N     enrolments at once (default 4)
  --state-dir DIR         after every firewall command, write the firewall state the agent
                          keeps to DIR/MACHINE_ID.firewall.json (for tests): {"enabled":BOOL,
                          "update":the last FIREWALL UPDATE payload as received, or null}
  --quiet                 do not list the agents
  --help                  show this text

Output (standard output, one line each):
  agent INDEX HOST PORT MACHINE_ID TOKEN HOSTNAME   for every agent, unless --quiet
  ready COUNT                                       once every agent listens
  enrolled OK FAILED                                after enrolment, with --enroll
Failures of single enrolments are reported on standard error.
)";

namespace {

// Succeeds only if the whole text is one number that fits N. from_chars skips no leading blanks
// and takes no plus sign, nor a minus for unsigned types, and the end check turns away trailing
// characters, so "12x", " 12" and "" all fail.
template <class N>
bool ParseNumber(std::string_view text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The text after the equals sign is tried as "all", then as a share, then as a list. Exactly one
// of these forms is filled in; for a list, percent keeps its initial value, which must be negative
// or Applies would never reach the ranges.
util::Result<FaultRule> ParseFault(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos)
    return util::Error("--fault needs NAME=WHICH, got \"" + std::string(text) + "\"");
  FaultRule rule;
  rule.fault = FaultFromName(text.substr(0, equals));
  // 0 stands for a name that FaultFromName does not know, so no real fault may have that value.
  if (rule.fault == 0) return util::Error("--fault: unknown fault \"" + std::string(text.substr(0, equals)) + "\"");
  std::string_view which = text.substr(equals + 1);
  if (which == "all") {
    rule.all = true;
    return rule;
  }
  // The empty check has to come first, because back() on an empty view is undefined. A bare "%"
  // gets in here and then fails as a number.
  if (!which.empty() && which.back() == '%') {
    if (!ParseNumber(which.substr(0, which.size() - 1), rule.percent) || rule.percent < 0 || rule.percent > 100) {
      return util::Error("--fault: invalid share \"" + std::string(which) + "\"");
    }
    return rule;
  }
  // Takes one item off the front per round. "0,4,10-19" gives the ranges 0-0, 4-4 and 10-19; an
  // empty item between two commas fails as a number.
  while (!which.empty()) {
    std::size_t comma = which.find(',');
    std::string_view item = which.substr(0, comma);
    std::size_t dash = item.find('-');
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool ok = dash == std::string_view::npos
                  ? ParseNumber(item, from)
                  : ParseNumber(item.substr(0, dash), from) && ParseNumber(item.substr(dash + 1), to);
    // A single index becomes a range of one, so Applies needs only one kind of entry.
    if (dash == std::string_view::npos) to = from;
    if (!ok || to < from) return util::Error("--fault: invalid agent list \"" + std::string(which) + "\"");
    rule.ranges.emplace_back(from, to);
    which = comma == std::string_view::npos ? std::string_view() : which.substr(comma + 1);
  }
  // Reached with no ranges when nothing follows the equals sign, as in "slow=".
  if (rule.ranges.empty()) return util::Error("--fault: no agents given");
  return rule;
}

}  // namespace

// Checks the forms in the order all, share, list; both ends of a range count.
bool FaultRule::Applies(std::uint64_t fleet_seed, std::uint32_t index) const {
  if (all) return true;
  // The hash gives each agent a fixed value from 0 to 99. An agent with 37 is hit at 40% but not
  // at 30%, so raising the share only adds agents; 0 hits none and 100 hits all. Mixing in the
  // fault lets each fault choose its agents separately.
  if (percent >= 0) return static_cast<int>(Mix(fleet_seed, index, fault) % 100) < percent;
  for (const auto& [from, to] : ranges) {
    if (index >= from && index <= to) return true;
  }
  return false;
}

util::Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  // Read before the arguments so that --registration-key can replace it.
  options.registration_key = util::GetEnv("REGISTRATION_KEY");
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a later invalid argument still returns an error instead of
      // options with help set.
      options.help = true;
      continue;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    // From here on every option takes a value. Flags without one must be handled above, or they
    // would swallow the next argument. A last argument that gets this far may be misspelt or lack
    // its value, hence the wording.
    if (i + 1 >= argc) return util::Error("unknown option or missing value: " + std::string(arg));
    std::string_view value = argv[++i];
    auto bad = [&] {
      return util::Error("invalid value for " + std::string(arg) + ": \"" + std::string(value) + "\"");
    };
    // Zero is a valid delay; a negative one is refused and leaves the field as it was.
    auto milliseconds = [&](std::chrono::milliseconds& out) {
      long long ms = 0;
      if (!ParseNumber(value, ms) || ms < 0) return false;
      out = std::chrono::milliseconds(ms);
      return true;
    };
    if (arg == "--agents") {
      if (!ParseNumber(value, options.agents) || options.agents == 0) return bad();
    } else if (arg == "--address") {
      boost::system::error_code ec;
      options.first_address = asio::ip::make_address_v4(std::string(value), ec);
      // The error code overload reports malformed text without throwing.
      if (ec || !options.first_address.is_loopback()) return bad();
    } else if (arg == "--port") {
      if (!ParseNumber(value, options.port)) return bad();
    } else if (arg == "--seed") {
      if (!ParseNumber(value, options.seed)) return bad();
    } else if (arg == "--hoster") {
      options.hoster = value;
    } else if (arg == "--threads") {
      if (!ParseNumber(value, options.threads) || options.threads == 0) return bad();
    } else if (arg == "--fault") {
      auto rule = ParseFault(value);
      if (!rule) return rule.error();
      // Rules add up over repeated --fault options, whereas repeating any other option with a
      // value replaces the earlier one.
      options.faults.push_back(*rule);
    } else if (arg == "--slow-delay") {
      if (!milliseconds(options.behaviour.slow_delay)) return bad();
    } else if (arg == "--step-delay") {
      if (!milliseconds(options.behaviour.step_delay)) return bad();
    } else if (arg == "--journal-interval") {
      if (!milliseconds(options.behaviour.journal_interval)) return bad();
    } else if (arg == "--reboot-time") {
      if (!milliseconds(options.behaviour.reboot_time)) return bad();
    } else if (arg == "--silent-hold") {
      if (!milliseconds(options.behaviour.silent_hold)) return bad();
    } else if (arg == "--release-speed") {
      double& speed = options.behaviour.releases.speed;
      // Written as a negated range test so that "nan", which from_chars accepts for a double, is
      // refused too: every comparison with it is false.
      if (!ParseNumber(value, speed) || !(speed >= 1 && speed <= 10000)) return bad();
    } else if (arg == "--long-line") {
      if (!ParseNumber(value, options.behaviour.long_line) || options.behaviour.long_line == 0) return bad();
    } else if (arg == "--enroll") {
      // Trailing slashes are removed so that appending the path /api/server/enroll does not
      // produce a double slash.
      options.enroll_url = value;
      while (!options.enroll_url.empty() && options.enroll_url.back() == '/') options.enroll_url.pop_back();
    } else if (arg == "--registration-key") {
      options.registration_key = value;
    } else if (arg == "--state-dir") {
      options.state_dir = value;
    } else if (arg == "--enroll-parallel") {
      if (!ParseNumber(value, options.enroll_parallel) || options.enroll_parallel == 0) return bad();
    } else {
      return util::Error("unknown option: " + std::string(arg));
    }
  }
  return options;
}

}  // namespace orlane::sim
