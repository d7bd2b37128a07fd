/*
 * Accepts connections, reads one request from each until the client half-closes, and answers it
 * from kept state or spoils the answer as the fault bits ask. AcceptLoop spawns Serve for each
 * socket; Serve applies the connection faults, checks the token and passes the request to one
 * handler. The handlers share state_, power_ and the firewall fields without a lock because their
 * coroutines run on one strand, yet another handler can run at each co_await. Listen must succeed
 * before Start; Reboot closes the acceptor, waits, and calls both again.
 */
#include "agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

#include "protocol/client.h"
#include "protocol/commands.h"

namespace orlane::sim {

namespace {

// Upper bound of the buffer in Serve. A request that fills it ends the read without an
// end-of-file, so the connection is dropped with no answer.
constexpr std::size_t kMaxRequest = 16 * 1024 * 1024;
constexpr std::string_view kStreamHead = "202 STREAM\nStream: begin\n\n";

// Position i names fault bit 1 << i, so the order must follow the Fault enum: "slow" is at
// position 5 and stands for 1 << 5, which is FaultSlow.
const std::array<std::string_view, 9> kFaultNames = {"refuse-v3",   "close",        "bad-status",
                                                     "bad-json",    "never-answer", "slow",
                                                     "drop-stream", "long-line",    "refuse-transactions"};

struct ParsedRequest {
  std::string command;
  std::string action;
  std::string version;
  std::string token;
  std::string body;  // the JSON after the blank line, without the final line feed
};

// Takes a first line of exactly three words, a "Token: " line, and optionally a blank line with a
// body. "A B C\nToken: t\n\n{}\n" gives command A, action B, version C, token t and body {}. The
// parts are copied, so the result does not depend on `text`.
std::optional<ParsedRequest> ParseRequest(const std::string& text) {
  std::size_t first_end = text.find('\n');
  if (first_end == std::string::npos) return std::nullopt;
  std::string_view first(text.data(), first_end);
  std::size_t a = first.find(' ');
  // When there is no first space, npos is passed on as it is; a + 1 would wrap to 0 and search the
  // line again.
  std::size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
  if (b == std::string_view::npos || first.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
  ParsedRequest request;
  request.command = first.substr(0, a);
  request.action = first.substr(a + 1, b - a - 1);
  request.version = first.substr(b + 1);
  std::size_t token_end = text.find('\n', first_end + 1);
  // If the text stops after the first line, the length comes to 0 and the view is empty, so the
  // prefix test below rejects the request.
  std::string_view token_line(text.data() + first_end + 1,
                              (token_end == std::string::npos ? text.size() : token_end) - first_end - 1);
  constexpr std::string_view kPrefix = "Token: ";
  if (token_line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  request.token = token_line.substr(kPrefix.size());
  // The blank line must follow the token line directly; otherwise the body stays empty and the
  // request is still accepted.
  if (token_end != std::string::npos && token_end + 1 < text.size() && text[token_end + 1] == '\n') {
    request.body = text.substr(token_end + 2);
    if (!request.body.empty() && request.body.back() == '\n') request.body.pop_back();
  }
  return request;
}

std::string LogLine(util::TimePoint time, const std::string& message) {
  return util::ToJson(protocol::StreamedLogMessage{time, message});
}

}  // namespace

// Expects a single bit; a combination of bits, or a bit past the table, gives an empty view.
std::string_view FaultName(std::uint32_t bit) {
  for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
    if (bit == (1u << i)) return kFaultNames[i];
  }
  return {};
}

std::uint32_t FaultFromName(std::string_view name) {
  for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
    if (name == kFaultNames[i]) return 1u << i;
  }
  return 0;
}

// Members are initialised in the order the class declares them: strand_ before acceptor_, which
// runs on it, and identity_ before state_, which reads the member because the parameter has been
// moved from. `behaviour` is kept by reference and must outlive the agent.
Agent::Agent(asio::io_context& io, MachineIdentity identity, tcp::endpoint endpoint, std::uint32_t faults,
             const AgentBehaviour& behaviour, std::string state_dir)
    : strand_(asio::make_strand(io)),
      identity_(std::move(identity)),
      endpoint_(endpoint),
      acceptor_(strand_),
      faults_(faults),
      behaviour_(behaviour),
      state_dir_(std::move(state_dir)),
      state_(InitialState(identity_, Clock::now())) {}

// Each step runs only if the one before succeeded, so `ec` still holds the first error when it is
// reported.
util::Status Agent::Listen() {
  boost::system::error_code ec;
  acceptor_.open(endpoint_.protocol(), ec);
  // Lets Reboot bind the same port again while connections from before the restart still linger in
  // the system.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint_, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Leaves the acceptor closed, because opening one that is already open is an error.
    acceptor_.close();
    return util::Error("listen on " + endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()) + ": " +
                       ec.message());
  }
  // Replaces a requested port 0 by the port the system chose, so that Endpoint() reports it and a
  // reboot comes back on the same one.
  endpoint_ = acceptor_.local_endpoint();
  return {};
}

void Agent::Start() { asio::co_spawn(strand_, AcceptLoop(), asio::detached); }

asio::awaitable<void> Agent::AcceptLoop() {
  while (acceptor_.is_open()) {
    // as_tuple hands errors over as values instead of throwing, which lets the loop go on after a
    // failed accept.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor cancels the pending accept. That is how Reboot and PowerOff end this
    // loop; Reboot starts a new one through Start.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors or similar: give the system a moment instead of spinning.
      co_await Pause(std::chrono::milliseconds(50));
      continue;
    }
    // Every connection gets its own coroutine, so a slow or silent answer does not hold up the
    // next accept.
    asio::co_spawn(strand_, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Agent::Pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(strand_, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Returns true once the whole text is sent. The view is not copied: await the call in the
// expression that makes it, so that a temporary string lives until the write ends.
asio::awaitable<bool> Agent::Write(tcp::socket& socket, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> Agent::WriteStreamed(tcp::socket& socket, const std::string& json) {
  std::string block = protocol::streamingLine + "\n\n" + json;
  // The JSON may already end in a line feed; adding one only when it is missing keeps exactly one
  // blank line between messages.
  if (block.back() != '\n') block.push_back('\n');
  // A blank line after each message, so that "201 FIN" does not repeat the last one.
  block.push_back('\n');
  co_return co_await Write(socket, block);
}

// Every co_return destroys the socket and so closes the connection, which is also how the client
// sees the end of an answer.
asio::awaitable<void> Agent::Serve(tcp::socket socket) {
  std::string text;
  auto [read_ec, n] =
      co_await asio::async_read(socket, asio::dynamic_buffer(text, kMaxRequest), asio::as_tuple(asio::use_awaitable));
  if (read_ec != asio::error::eof) co_return;  // the client must half-close after its request
  // The connection faults come before parsing, so they hit malformed and unauthorised requests
  // too. With several set, never answering wins over closing, and closing over slowness.
  if (Has(FaultNeverAnswer)) {
    co_await Pause(behaviour_.silent_hold);
    co_return;
  }
  if (Has(FaultCloseWithoutAnswer)) co_return;
  if (Has(FaultSlow)) co_await Pause(behaviour_.slow_delay);
  // Tested after the slow pause, since the agent may have begun a reboot or been shut down
  // meanwhile.
  if (power_ != Power::Up) co_return;

  std::optional<ParsedRequest> request = ParseRequest(text);
  if (!request) {
    co_await Write(socket, "400 BADREQUEST\n");
    co_return;
  }
  if (request->token != identity_.token) {
    co_await Write(socket, "401 UNAUTHORIZED\n");
    co_return;
  }
  // Comes after the token check, so a wrong token gets 401 even with this fault set.
  if (Has(FaultMalformedStatus)) {
    co_await Write(socket, "200 OK THEN\n");
    co_return;
  }

  // These refer into `request`, which stays in this coroutine's frame until the handler has
  // finished, so the handlers may take views of them.
  const std::string& command = request->command;
  const std::string& action = request->action;
  if (command == protocol::CommandSystemInformation && action == protocol::ActionList) {
    co_await AnswerSystemInformation(socket, request->version);
  } else if (command == protocol::CommandPackages) {
    co_await AnswerPackages(socket, action, request->body);
  } else if (command == protocol::CommandSystemctl) {
    co_await AnswerSystemctl(socket, action, request->body);
  } else if (command == protocol::CommandFirewall &&
             (action == protocol::ActionEnable || action == protocol::ActionDisable)) {
    firewall_enabled_ = action == protocol::ActionEnable;
    WriteFirewallState();
    co_await Write(socket, "204 OK\n");
  } else if (command == protocol::CommandFirewall && action == protocol::ActionUpdate) {
    auto update = util::ParseJsonText(request->body);
    if (!update || !update->is_object()) {
      co_await Write(socket, "400 BADREQUEST\n");
      co_return;
    }
    // Kept word for word, because WriteFirewallState pastes it into its file unparsed; the check
    // above keeps a body that is not JSON from spoiling that file.
    firewall_ = request->body;
    // An update without a boolean "enabled" leaves the flag as it was.
    if (const auto* enabled = util::FindMember(update->as_object(), "enabled"); enabled && enabled->is_bool()) {
      firewall_enabled_ = enabled->as_bool();
    }
    WriteFirewallState();
    co_await Write(socket, "204 OK\n");
  } else if (command == protocol::CommandWireguard && action == protocol::ActionUpdate) {
    wireguard_ = request->body;
    co_await Write(socket, "204 OK\n");
  } else if (command == protocol::CommandSystemManagement && action == protocol::ActionReboot) {
    // Answer first, then reboot, so that the client learns of the success. The reboot is spawned
    // rather than awaited, which lets this connection close now and not after reboot_time. If the
    // write fails, no reboot happens.
    if (co_await Write(socket, "204 OK\n")) asio::co_spawn(strand_, Reboot(), asio::detached);
  } else if (command == protocol::CommandSystemManagement && action == protocol::ActionShutdown) {
    if (co_await Write(socket, "204 OK\n")) PowerOff();
  } else {
    co_await Write(socket, "400 UNKNOWN\n");
  }
}

// Runs to the end without suspending, and before the 204 is sent, so a client that has its answer
// finds the file already replaced unless writing failed.
void Agent::WriteFirewallState() const {
  if (state_dir_.empty()) return;
  std::string path = state_dir_ + "/" + identity_.machine_id + ".firewall.json";
  // Before any update, an enabled firewall gives {"enabled":true,"update":null}.
  std::string text = std::string("{\"enabled\":") + (firewall_enabled_ ? "true" : "false") +
                     ",\"update\":" + (firewall_.empty() ? "null" : firewall_) + "}\n";
  // Written beside and renamed, so that a reader never sees half a file.
  std::string partial = path + ".partial";
  // `out` lives only as long as this if statement, so the file is flushed and closed before the
  // rename. On a failed write the old file stays in place.
  if (std::ofstream out(partial, std::ios::trunc); !(out << text)) return;
  std::rename(partial.c_str(), path.c_str());
}

// With both data faults set, the invalid JSON wins and the long line is not sent.
asio::awaitable<void> Agent::AnswerData(tcp::socket& socket, const std::string& json) {
  if (Has(FaultInvalidJson)) {
    co_await Write(socket, "200 OK\n{\"truncated\":\n");
    co_return;
  }
  if (Has(FaultOverlongLine)) {
    if (!co_await Write(socket, "200 OK\n")) co_return;
    // Sent in pieces so that the long line is never held in memory whole: a long_line of 2.5 MiB
    // goes out as 1, 1 and 0.5 MiB. The proper JSON follows on a line of its own.
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent < behaviour_.long_line; sent += chunk.size()) {
      const std::size_t size = std::min(chunk.size(), behaviour_.long_line - sent);
      if (!co_await Write(socket, std::string_view(chunk).substr(0, size))) co_return;
    }
    co_await Write(socket, "\n" + json + "\n");
    co_return;
  }
  co_await Write(socket, "200 OK\n" + json + "\n");
}

// The refusal fault hits V3 alone; the same agent still answers V2, and both versions get the same
// body.
asio::awaitable<void> Agent::AnswerSystemInformation(tcp::socket& socket, std::string_view version) {
  if (version == protocol::VersionV3 && Has(FaultRefuseV3)) {
    co_await Write(socket, "400 UNSUPPORTED\n");
    co_return;
  }
  if (version != protocol::VersionV3 && version != protocol::VersionV2) {
    co_await Write(socket, "400 UNSUPPORTED\n");
    co_return;
  }
  util::JsonWriter w;
  WriteJson(w, MakeSystemInformation(identity_, state_, Clock::now()));
  co_await AnswerData(socket, w.Take());
}

// Lists packages at once, or streams a transaction line by line. The transaction is worked out on
// a copy of the state first and takes effect only after its last line.
asio::awaitable<void> Agent::AnswerPackages(tcp::socket& socket, std::string_view action, const std::string& body) {
  // Package revisions follow the release clock, which may run ahead of real time; the streamed log
  // lines carry the real time.
  const util::TimePoint now = behaviour_.releases.At(Clock::now());
  if (action == protocol::ActionList) {
    co_await AnswerData(socket, PackagesJson(MakePackages(identity_, state_, now)));
    co_return;
  }
  std::vector<std::string> names;
  if (action == protocol::ActionAdd || action == protocol::ActionRemove) {
    auto parsed = util::ParseJson<std::vector<std::string>>(body);
    if (!parsed) {
      co_await Write(socket, "400 BADREQUEST\n");
      co_return;
    }
    names = std::move(*parsed);
  } else if (action != protocol::ActionUpdate) {
    co_await Write(socket, "400 UNKNOWN\n");
    co_return;
  }
  // Reached only by well-formed transactions: a bad body or an unknown action has already been
  // answered with 400.
  if (Has(FaultRefuseTransactions)) {
    co_await Write(socket, "500 FAILED\n");
    co_return;
  }

  // Work out the apt output and the changes; the changes apply only when the stream completes.
  std::vector<std::string> lines = {"Reading package lists...", "Building dependency tree...",
                                    "Reading state information..."};
  MachineState after = state_;
  // A snapshot in catalogue order, so an index from FindPackage is also a position in it. It does
  // not change below; a name given twice prints its lines twice.
  const std::vector<PackageView> packages = MakePackages(identity_, state_, now);
  if (action == protocol::ActionUpdate) {
    int changed = 0;
    for (const PackageView& p : packages) {
      if (!p.has_update) continue;
      ++changed;
      lines.push_back("Preparing to unpack .../" + p.name + "_" + p.most_recent_version + "_" + p.architecture +
                      ".deb ...");
      // Dereferencing is allowed here because MakePackages sets has_update only on installed
      // packages.
      lines.push_back("Unpacking " + p.name + " (" + p.most_recent_version + ") over (" + *p.installed_version +
                      ") ...");
      lines.push_back("Setting up " + p.name + " (" + p.most_recent_version + ") ...");
    }
    lines.push_back(std::to_string(changed) + " upgraded, 0 newly installed, 0 to remove and 0 not upgraded.");
    // Moves every package without an override to the revision current at `now`. Overridden
    // packages do not look at upgraded_at, so the loop below brings the installed ones forward.
    after.upgraded_at = now;
    for (auto& [index, change] : after.packages) {
      if (change.installed) change.revision = LatestRevision(index, now);
    }
  } else {
    const bool add = action == protocol::ActionAdd;
    for (const std::string& name : names) {
      std::optional<std::uint32_t> index = FindPackage(name);
      // An unknown name costs only an error line; the other names are still handled and the stream
      // ends normally.
      if (!index) {
        lines.push_back("E: Unable to locate package " + name);
        continue;
      }
      const PackageView& p = packages[*index];
      if (add && p.is_installed) {
        lines.push_back(name + " is already the newest version (" + *p.installed_version + ").");
      } else if (!add && !p.is_installed) {
        lines.push_back("Package '" + name + "' is not installed, so not removed");
      } else if (add) {
        lines.push_back("Unpacking " + name + " (" + p.most_recent_version + ") ...");
        lines.push_back("Setting up " + name + " (" + p.most_recent_version + ") ...");
        // From here on this package takes its revision from the override instead of from
        // upgraded_at.
        after.packages[*index] = PackageOverride{true, LatestRevision(*index, now)};
      } else {
        lines.push_back("Removing " + name + " (" + *p.installed_version + ") ...");
        after.packages[*index] = PackageOverride{false, 0};
      }
    }
    lines.push_back("Processing triggers for man-db (2.11.2-2) ...");
  }

  if (!co_await Write(socket, kStreamHead)) co_return;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Adding one new package makes six lines, three of them opening lines, so the stream breaks
    // off after 6 / 2 = 3 lines.
    if (Has(FaultDropStream) && i == lines.size() / 2) co_return;
    if (i > 0) co_await Pause(Has(FaultSlow) ? behaviour_.slow_delay : behaviour_.step_delay);
    if (!co_await WriteStreamed(socket, LogLine(Clock::now(), lines[i]))) co_return;
  }
  // Reached only when every line was written; a dropped stream or a vanished client leaves the
  // packages as they were.
  state_ = std::move(after);
  co_await Write(socket, protocol::finLine + "\n");
}

asio::awaitable<void> Agent::AnswerSystemctl(tcp::socket& socket, std::string_view action, const std::string& body) {
  if (action == protocol::ActionList) {
    co_await AnswerData(socket, util::ToJson(MakeUnits(state_)));
    co_return;
  }
  if (action == protocol::ActionLogs) {
    auto request = util::ParseJson<protocol::JournalRequest>(body);
    if (!request) {
      co_await Write(socket, "400 BADREQUEST\n");
      co_return;
    }
    if (request->Stream) {
      co_await FollowJournal(socket, request->Unit);
      co_return;
    }
    const util::TimePoint now = Clock::now();
    // Steps count minutes since the epoch, so listings overlap: at minute 1000 the steps are 951
    // to 1000, a minute later 952 to 1001, with the same messages for the shared steps.
    const auto step = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
    std::vector<protocol::JournalEntry> entries;
    for (int back = 49; back >= 0; --back) {
      entries.push_back(JournalLine(identity_, request->Unit, step - back, now - std::chrono::minutes(back)));
    }
    co_await AnswerData(socket, util::ToJson(entries));
    co_return;
  }
  auto unit_name = util::ParseJson<std::string>(body);
  if (!unit_name) {
    co_await Write(socket, "400 BADREQUEST\n");
    co_return;
  }
  // The unit is looked up before the action is judged, so an unknown unit gets 404 whatever the
  // action. The lookup also keeps the shift below within the table's size.
  std::optional<std::uint32_t> unit = FindUnit(*unit_name);
  if (!unit) {
    co_await Write(socket, "404 NOTFOUND\n");
    co_return;
  }
  // The unit's position in the table is its bit in both masks, as MakeUnits reads them. The change
  // is made before the answer, so it stays even if the client has gone.
  const std::uint32_t bit = 1u << *unit;
  if (action == protocol::ActionStart || action == protocol::ActionRestart) {
    state_.units_running |= bit;
  } else if (action == protocol::ActionStop) {
    state_.units_running &= ~bit;
  } else if (action == protocol::ActionEnable) {
    state_.units_enabled |= bit;
  } else if (action == protocol::ActionDisable) {
    state_.units_enabled &= ~bit;
  } else {
    co_await Write(socket, "400 UNKNOWN\n");
    co_return;
  }
  co_await Write(socket, "204 OK\n");
}

// Sends ten older lines a minute apart, then a new one per interval.
asio::awaitable<void> Agent::FollowJournal(tcp::socket& socket, const std::string& unit) {
  if (!co_await Write(socket, kStreamHead)) co_return;
  util::TimePoint now = Clock::now();
  // The factor leaves room for the new lines: a journal opened one minute later starts 1000 steps
  // further on.
  auto step = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count() * 1000;
  for (int back = 9; back >= 0; --back) {
    auto line = JournalLine(identity_, unit, step - back, now - std::chrono::minutes(back));
    if (!co_await WriteStreamed(socket, util::ToJson(line))) co_return;
  }
  // A followed journal never ends by itself; it stops when the client goes away.
  for (int written = 0;; ++written) {
    if (Has(FaultDropStream) && written == 5) co_return;
    co_await Pause(Has(FaultSlow) ? behaviour_.slow_delay : behaviour_.journal_interval);
    // Tested after the pause, so a reboot or shutdown ends the stream at its next line. A client
    // that left is noticed by the failing write.
    if (power_ != Power::Up) co_return;
    auto line = JournalLine(identity_, unit, ++step, Clock::now());
    if (!co_await WriteStreamed(socket, util::ToJson(line))) co_return;
  }
}

asio::awaitable<void> Agent::Reboot() {
  // Two reboot requests may both have been answered; the second coroutine finds the agent
  // rebooting and leaves.
  if (power_ != Power::Up) co_return;
  power_ = Power::Rebooting;
  acceptor_.close();
  co_await Pause(behaviour_.reboot_time);
  // Uptime is counted from boot_time, and the cycle count shows up in the disk's data.
  state_.boot_time = Clock::now();
  ++state_.power_cycles;
  // Nothing tries again after a failure here, so the agent stays off.
  if (!Listen()) {
    power_ = Power::Off;
    co_return;
  }
  power_ = Power::Up;
  Start();
}

// Final for this agent: Reboot does nothing unless the power is up.
void Agent::PowerOff() {
  power_ = Power::Off;
  acceptor_.close();
}

}  // namespace orlane::sim
