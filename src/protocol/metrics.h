#pragma once
// What the server counts about its requests to agents: requests by command and outcome, and
// their time by command. Commands are the protocol's words (commands.h), anything else counts
// as "other"; outcomes are a fixed set, so no text an agent sends becomes a label.

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace orlane::protocol {

// How a request to an agent ended.
enum class AgentOutcome {
  Ok,           // answered with a 2xx status
  Refused,      // answered with another status
  Timeout,      // the agent did not accept or went silent for its limit
  Unreachable,  // any other network failure (refused connection, no allowed address)
  Invalid,      // an answer the protocol does not allow (bad status line, too large, no line)
  Cancelled,    // the caller gave up (a followed journal whose browser left)
};

// The outcome of a request that ended with `error`.
AgentOutcome OutcomeOfError(const util::Error& error);
// The outcome of a request the agent answered with `status_code`.
AgentOutcome OutcomeOfStatus(std::int64_t status_code);

// Counts one request with `command` that took `seconds`. Safe from every thread; no allocation
// after the first request of a command and outcome.
void RecordAgentRequest(std::string_view command, AgentOutcome outcome, double seconds);

}  // namespace orlane::protocol
