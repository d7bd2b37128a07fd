#pragma once
// The automatic updates that a maintenance window held back (database/held_updates.h), run once
// a window of the server opens: every minute, each held server that is inside one of its windows
// now and online gets its automatic update (background/packages.h, UpdateAutomatically, with the
// push of a finished update), `concurrency` at a time. A server offline in its window stays held
// and is taken when it is back in this window or in a later one:
//
//   held server                                  | the run
//   automatic updates switched off meanwhile     | released, not updated
//   outside all of its windows                   | stays held
//   inside one (or in no windowed group any more), offline | stays held
//   inside one, online                           | updated and released (stays held when another
//                                                | transaction runs on it)
//
// Each server's window is looked at again right before its update (a window that closed during
// the run holds the rest back), and the update is taken from the held ones first, so that a
// refresh or another run that updated it meanwhile is not followed by a second update.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "background/clock.h"

namespace orlane::database::pg {
class Pool;
}
namespace orlane::pavilo {
class Notifier;
}

namespace orlane::background {

struct HeldUpdatesJob {
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<pavilo::Notifier> notifier;
  std::shared_ptr<Clock> clock;
  std::size_t concurrency = 1;  // servers updated at once

  // One run over every held update (see above); returns when the updates it started ended.
  boost::asio::awaitable<void> Run() const;
};

}  // namespace orlane::background
