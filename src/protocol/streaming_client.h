#pragma once
// Streamed answers of the quillet protocol: a status line with code 202, two lines that are
// skipped, then one message per "203 STREAMING" block, ended by "201 FIN" or by the agent closing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "protocol/client.h"
#include "protocol/context.h"
#include "util/result.h"

namespace orlane::protocol {

// An unbuffered hand-over of texts: a send completes when the consumer has taken the text.
// Its single producer closes it. Sends and receives may be cancelled (a waiting send is raced
// against a context): an unbuffered channel is left as it was by a cancelled waiter. Never give
// it a buffer, and use try_send only as a first try before a waiting send: with Boost 1.81 a
// cancelled receive on a buffered channel makes every later try_send fail.
using MessageChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// How long a streamed answer may pause once its head has come. A followed journal may stay
// quiet for as long as its unit writes nothing; its consumer ends it by cancelling the context.
// A package transaction may pause for the transaction silence limit: maintainer scripts may
// work for many minutes without a line of output. Any other stream keeps the agent's silence
// limit throughout.
enum class StreamPauses { Limited, Transaction, Unlimited };

class StreamingClient {
 public:
  explicit StreamingClient(AgentEndpoint server) : client_(std::move(server)) {}
  // Over a stream socket already open to the agent (see ClientBase).
  StreamingClient(AgentEndpoint server, asio::ip::tcp::socket connection)
      : client_(std::move(server), std::move(connection)) {}

  // Sends request and puts each streamed message, in order, into out; each send waits until the
  // consumer takes it. Never closes out: its owner does so after this returns.
  //
  // Cancelling ctx closes the agent connection at once (from whichever thread cancels) and
  // makes this return Context::Err(); a message waiting in out is then not delivered. Every
  // hand-over watches ctx, the repeated last message at "201 FIN" included, so a consumer that
  // has gone away never holds the call once ctx is cancelled.
  //
  // Errors: the connection or write error (IsNetwork); the silence error "read tcp <address>:
  // i/o timeout" (IsNetwork) when the agent sends nothing for its silence limit (the limit
  // restarts with every byte, so a stream that keeps sending runs on); "EOF" when the agent sends
  // no line;
  // ErrInvalidResponseLine; an "invalid status code" text when the code is not a number;
  // ErrNotStreamingResponse for another code than 202. An agent that closes without "201 FIN"
  // ends the stream without an error. The writing of the request and the head (the status line
  // and its two lines) always have the agent's silence limit; StreamPauses tells the limit after.
  // Every request is counted (protocol/metrics.h), a stream as long as it lasts.
  asio::awaitable<util::Status> SendStreamingRequest(const Request& request, MessageChannel& out, Context& ctx,
                                                     StreamPauses pauses = StreamPauses::Limited);

 private:
  asio::awaitable<util::Status> Exchange(const Request& request, MessageChannel& out, Context& ctx,
                                         StreamPauses pauses);

  Client<boost::json::value> client_;
};

}  // namespace orlane::protocol
