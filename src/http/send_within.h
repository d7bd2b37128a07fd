#pragma once
// One outbound call under one overall time limit, for callers that must not wait as long as
// the client's connect and silence limits allow (a peer that sends a byte now and then keeps a
// call going for as long as it likes).

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "http/client.h"

namespace orlane::http {

// Sends the request with client.Send, as a task of its own, and returns once the answer is there
// or `limit` has passed, whichever comes first, from the name lookup to the last byte of the
// answer. Errors: those of Send, and, when the limit ran out, `<METHOD> "<url>": no answer within
// <limit> s` (IsNetwork() true); the task's socket work is then cancelled, and a name lookup
// still running ends on its own later, the task with it. `client` need only live until
// SendWithin returns.
boost::asio::awaitable<util::Result<ClientResponse>> SendWithin(HttpClient& client, ClientRequest request,
                                                                std::chrono::seconds limit);

}  // namespace orlane::http
