#pragma once
// The processor load alert job, run every 15 minutes: every server whose load over the last day
// (average usage divided by its number of stored cores) is above 90 gets a "critical" "cpu"
// alert, above 75 a "warning" one; exactly 75 gets none.

#include <boost/asio/awaitable.hpp>

#include "monitoring/messaging.h"

namespace orlane::background {

struct CpuAlertJob {
  monitoring::Alerting alerting;

  // A failed query is logged at error as "Failed to fetch cpu usage" (attribute `error`) and
  // ends the run. Alerts are raised one after the other.
  boost::asio::awaitable<void> Run() const;
};

}  // namespace orlane::background
