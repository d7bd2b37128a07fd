#pragma once
// Enrols simulated agents with an orlane server, as a real agent does at installation.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"

namespace orlane::sim {

// Posts one enrolment per agent to url + "/api/server/enroll" with "Bearer " + key, at most
// `parallel` at once, and calls done(enrolled, failed) when every enrolment has ended. A failed
// enrolment is reported on standard error with the agent's index, the status and the answer.
// The agents must already be listening: the server polls them before it answers. Enrolment starts
// once the server answers at all (at most two minutes after the call), so the fleet may start first.
void EnrollFleet(asio::io_context& io, const std::vector<std::unique_ptr<Agent>>& agents, std::string url,
                 std::string key, unsigned parallel, std::function<void(std::size_t, std::size_t)> done);

}  // namespace orlane::sim
