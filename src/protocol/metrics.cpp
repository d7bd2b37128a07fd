/*
 * Counts requests to agents and records their durations in the default metrics registry. The
 * command text is reduced to an index in a fixed table and the outcome's enum value serves as an
 * index itself; together they select a cached series pointer. The first request of a combination
 * looks its series up through the family and stores the pointer, later ones use it directly. Two
 * further functions turn an error or a status code into the outcome to record.
 */
#include "protocol/metrics.h"

#include <array>
#include <atomic>
#include <cstddef>

#include "protocol/commands.h"
#include "protocol/context.h"
#include "util/metrics.h"

namespace orlane::protocol {

namespace metrics = util::metrics;

namespace {

// "other" has to stay last, because CommandIndex returns the last position for a word it does not
// find.
constexpr std::array<std::string_view, 7> kCommands = {
    CommandFirewall,  CommandPackages, CommandSystemInformation, CommandSystemManagement, CommandSystemctl,
    CommandWireguard, "other"};
// In the order of AgentOutcome, whose values index this table: a new outcome needs its label at
// the same position.
constexpr std::array<std::string_view, 6> kOutcomes = {"ok",          "refused", "timeout",
                                                       "unreachable", "invalid", "cancelled"};

// The loop stops one short of the end, so the last command, CommandWireguard, gives 5 and an
// unknown word gives 6.
std::size_t CommandIndex(std::string_view command) {
  for (std::size_t i = 0; i + 1 < kCommands.size(); ++i) {
    if (command == kCommands[i]) return i;
  }
  return kCommands.size() - 1;
}

metrics::CounterFamily& Requests() {
  static auto& family = metrics::DefaultRegistry().AddCounter(
      "orlane_agent_requests_total", "Requests to quillet agents, by command and outcome.", {"command", "outcome"});
  return family;
}

metrics::HistogramFamily& Durations() {
  static auto& family = metrics::DefaultRegistry().AddHistogram(
      "orlane_agent_request_duration_seconds",
      "Time of requests to quillet agents, from connecting to the answer's end (streams: to their end), by command.",
      {"command"}, metrics::LatencyBuckets());
  return family;
}

// The series of each command and outcome, looked up at their first request.
std::array<std::atomic<metrics::Counter*>, kCommands.size() * kOutcomes.size()> counters{};
std::array<std::atomic<metrics::Histogram*>, kCommands.size()> durations{};

// The families show from the first scrape on, before any request.
[[maybe_unused]] const bool registered = (Requests(), Durations(), true);

}  // namespace

// Cancellation is recognised by its exact text and tested before the network check, so it is never
// counted as a network failure. An error wrapped in further text would no longer match. Timeouts
// are recognised by the end of the text, as in "read tcp <address>: i/o timeout".
AgentOutcome OutcomeOfError(const util::Error& error) {
  if (error.Message() == Context::Err().Message()) return AgentOutcome::Cancelled;
  if (error.IsNetwork()) {
    return error.Message().ends_with("i/o timeout") ? AgentOutcome::Timeout : AgentOutcome::Unreachable;
  }
  return AgentOutcome::Invalid;
}

AgentOutcome OutcomeOfStatus(std::int64_t status_code) {
  return status_code >= 200 && status_code < 300 ? AgentOutcome::Ok : AgentOutcome::Refused;
}

void RecordAgentRequest(std::string_view command, AgentOutcome outcome, double seconds) {
  const std::size_t index = CommandIndex(command);
  const auto outcome_index = static_cast<std::size_t>(outcome);
  // One row of six outcomes per command: command 2 with Timeout, also 2, uses slot 2 * 6 + 2 = 14
  // of the 42.
  auto& counter_slot = counters[index * kOutcomes.size() + outcome_index];
  metrics::Counter* counter = counter_slot.load(std::memory_order_acquire);
  // No lock is taken, so two threads may both find the slot empty and both look the series up;
  // this relies on With giving the same series for the same labels. The release store paired with
  // the acquire load lets a thread that sees the pointer also see the finished series.
  if (counter == nullptr) {
    counter = &Requests().With({kCommands[index], kOutcomes[outcome_index]});
    counter_slot.store(counter, std::memory_order_release);
  }
  counter->Inc();
  metrics::Histogram* duration = durations[index].load(std::memory_order_acquire);
  if (duration == nullptr) {
    duration = &Durations().With({kCommands[index]});
    durations[index].store(duration, std::memory_order_release);
  }
  duration->Observe(seconds);
}

}  // namespace orlane::protocol
