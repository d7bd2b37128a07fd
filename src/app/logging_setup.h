#pragma once
// Installs the process logger at start-up.

#include <boost/asio/any_io_executor.hpp>

namespace orlane::app {

// Reads LOG_LEVEL, installs a CustomHandler over a TextHandler writing to standard output, and
// from then on sends every error record as an ntfy notification ("Severe failure", priority 5)
// on a task of its own on `executor`; the logging call never waits for it. The plain line
// logger (ORLANE_PRINTF) goes through the same handler. Call once, before anything logs.
void SetupLogging(boost::asio::any_io_executor executor);

}  // namespace orlane::app
