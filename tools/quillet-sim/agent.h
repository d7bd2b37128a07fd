#pragma once
// One simulated quillet agent: it listens on its own address, answers one request per
// connection as a real agent does, keeps what it is told (firewall, WireGuard, packages, units)
// and can be made to misbehave in set ways.
//
// All of an agent's work runs on its own strand, so its state needs no lock; agents of one
// fleet share the io_context and its threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model.h"
#include "protocol/client.h"
#include "util/result.h"

namespace orlane::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

// Ways an agent can be told to misbehave; any combination.
enum Fault : std::uint32_t {
  FaultRefuseV3 = 1 << 0,  // SYSINFO under V3 is answered with an error status
  FaultCloseWithoutAnswer = 1 << 1,
  FaultMalformedStatus = 1 << 2,     // a status line of three words
  FaultInvalidJson = 1 << 3,         // data answers carry a broken JSON body
  FaultNeverAnswer = 1 << 4,         // keeps the connection open and says nothing
  FaultSlow = 1 << 5,                // waits before every answer and every streamed line
  FaultDropStream = 1 << 6,          // streams stop halfway, without "201 FIN"
  FaultOverlongLine = 1 << 7,        // data answers start with one long line (AgentBehaviour::long_line)
  FaultRefuseTransactions = 1 << 8,  // package transactions are answered with an error status
};

// The fault names as the command line takes them, in bit order.
std::string_view FaultName(std::uint32_t bit);
// The bit of a name, or 0 when there is no such fault.
std::uint32_t FaultFromName(std::string_view name);

// How the agents of a fleet pace their answers, and the shape of their faults.
struct AgentBehaviour {
  std::chrono::milliseconds slow_delay{2000};
  std::chrono::milliseconds step_delay{100};         // between the lines of a package transaction
  std::chrono::milliseconds journal_interval{1000};  // between new lines of a followed journal
  std::chrono::milliseconds reboot_time{5000};
  std::chrono::milliseconds silent_hold{600000};  // how long a never-answering agent keeps a connection
  ReleaseClock releases;                          // when the package sources publish new revisions
  // Bytes of the long-line fault's line: by default 1 MiB more than the server accepts.
  std::size_t long_line = protocol::kMaxLineLength + (std::size_t{1} << 20);
};

class Agent {
 public:
  // state_dir: where the agent writes the firewall state it keeps ("" = nowhere).
  Agent(asio::io_context& io, MachineIdentity identity, tcp::endpoint endpoint, std::uint32_t faults,
        const AgentBehaviour& behaviour, std::string state_dir = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Binds and listens; with port 0 the system picks a port, which is kept for the agent's life.
  util::Status Listen();
  // Starts accepting connections (after Listen).
  void Start();

  const MachineIdentity& Identity() const { return identity_; }
  const tcp::endpoint& Endpoint() const { return endpoint_; }

 private:
  enum class Power { Up, Rebooting, Off };

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(tcp::socket socket);
  asio::awaitable<void> Reboot();
  void PowerOff();

  asio::awaitable<void> AnswerSystemInformation(tcp::socket& socket, std::string_view version);
  asio::awaitable<void> AnswerPackages(tcp::socket& socket, std::string_view action, const std::string& body);
  asio::awaitable<void> AnswerSystemctl(tcp::socket& socket, std::string_view action, const std::string& body);
  asio::awaitable<void> FollowJournal(tcp::socket& socket, const std::string& unit);
  // Writes a JSON data answer, or the broken bodies the faults ask for.
  asio::awaitable<void> AnswerData(tcp::socket& socket, const std::string& json);

  asio::awaitable<bool> Write(tcp::socket& socket, std::string_view text);
  asio::awaitable<bool> WriteStreamed(tcp::socket& socket, const std::string& json);
  asio::awaitable<void> Pause(std::chrono::milliseconds duration);
  bool Has(Fault fault) const { return (faults_ & fault) != 0; }
  // Replaces STATE_DIR/MACHINE_ID.firewall.json with the kept firewall state (when asked to).
  void WriteFirewallState() const;

  asio::strand<asio::io_context::executor_type> strand_;
  MachineIdentity identity_;
  tcp::endpoint endpoint_;
  tcp::acceptor acceptor_;
  std::uint32_t faults_;
  const AgentBehaviour& behaviour_;
  std::string state_dir_;

  Power power_ = Power::Up;
  MachineState state_;
  bool firewall_enabled_ = false;
  std::string firewall_;   // the last firewall update as received
  std::string wireguard_;  // the last WireGuard configuration as received
};

}  // namespace orlane::sim
