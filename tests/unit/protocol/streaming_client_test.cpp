/*
 * Runs the streaming client and the line reader against a scripted loopback peer and checks the
 * messages handed over, the error and the request bytes. Stream starts two coroutines on one
 * io_context: a consumer that drains the message channel and a client call that fills it. Closing
 * the channel after the call ends the consumer, which lets the loop run out of work and return.
 * Cancelling the context, from the peer's callback or from the consumer, ends a call that would
 * otherwise go on waiting.
 */
#include "protocol/streaming_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "protocol/line_reader.h"
#include "scripted_agent.h"

namespace orlane::protocol {
namespace {

using asio::ip::tcp;
using testing::ScriptedAgent;

struct StreamOutcome {
  std::optional<std::string> error;  // absent on success
  std::vector<std::string> messages;
};

// Runs one streamed request with a consumer that takes messages until the queue is closed, or
// takes only the first one when stop_after_first is set.
StreamOutcome Stream(asio::io_context& io, std::uint16_t port, Context& ctx,
                     std::function<void()> stop_after_first = nullptr) {
  StreamOutcome outcome;
  // Capacity 0 means no buffering: a message is handed over only when the consumer is there to
  // receive it.
  MessageChannel queue(io, 0);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, message] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          outcome.messages.push_back(std::move(message));
          if (stop_after_first) {
            // After this the consumer never receives again, so a second message finds no taker.
            stop_after_first();
            co_return;
          }
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        StreamingClient client(AgentEndpoint{"127.0.0.1", port, "tok"});
        util::Status status = co_await client.SendStreamingRequest(MakeRequest("PKGS", "UPDATE", "V2"), queue, ctx);
        if (!status) outcome.error = status.error().Message();
        // Must follow the call: it makes the pending receive fail, which is how the consumer's
        // loop ends. Without it io.run() would not return.
        queue.close();
      },
      asio::detached);
  io.run();
  return outcome;
}

TEST(StreamingClientTest, ReadsStreamedAnswers) {
  // The two lines after the 202 line are consumed as part of the head and never show up among the
  // messages.
  const std::string head = "202 STREAM\nfirst\nsecond\n";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> error;
    std::vector<std::string> messages;
  };
  // The line right after "203 STREAMING" is skipped and the next one is the message, unless blank.
  // The line just before "201 FIN" is handed over as well when it is not blank, so a message
  // directly followed by FIN arrives twice, while a blank line between them prevents that.
  const std::vector<Case> cases = {
      {"blank line before fin", head + "203 STREAMING\n\n{\"m\":1}\n\n201 FIN\n", std::nullopt, {"{\"m\":1}"}},
      {"fin right after message",
       head + "203 STREAMING\n\n{\"m\":1}\n201 FIN\n",
       std::nullopt,
       {"{\"m\":1}", "{\"m\":1}"}},
      {"blank message", head + "203 STREAMING\n\n   \n\n201 FIN\n", std::nullopt, {}},
      {"messages kept untrimmed and in order",
       head + "203 STREAMING\nx\n a \n203 STREAMING\nx\nb\r\n\n201 FIN\n",
       std::nullopt,
       {" a ", "b"}},
      {"closed without fin", head + "203 STREAMING\n\nm\n", std::nullopt, {"m"}},
      {"plain line before fin", head + "203 STREAMING\n\nm\nlast words\n201 FIN\n", std::nullopt, {"m", "last words"}},
      {"not streaming", "200 OK\n[]\n", "not a streaming response", {}},
      {"no answer", "", "EOF", {}},
      {"three fields", "202 A B\n", "invalid response line", {}},
      {"code not a number", "abc STREAM\n", "invalid status code \"abc\": not a decimal number", {}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, c.answer);
    Context ctx(io.get_executor());
    StreamOutcome outcome = Stream(io, agent.Port(), ctx);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.messages, c.messages) << c.name;
    // The agent answers only after the client's half close, so these bytes are the whole request,
    // also in the cases that end in an error.
    EXPECT_EQ(agent.Received(), "PKGS UPDATE V2\nToken: tok\n") << c.name;
  }
}

TEST(StreamingClientTest, CancellingWhileTheAgentIsSilentClosesTheConnection) {
  asio::io_context io;
  ScriptedAgent agent(io, "", /*hold_open=*/true);
  Context ctx(io.get_executor());
  // Setting this after construction is in time, because the agent's coroutine does not run before
  // io.run().
  agent.on_request = [&] { ctx.Cancel(); };
  StreamOutcome outcome = Stream(io, agent.Port(), ctx);
  EXPECT_EQ(outcome.error, "context canceled");
  // The loop returns only after the agent's coroutine has ended too, so the flag is final here.
  EXPECT_TRUE(agent.SawClientClose());
}

TEST(StreamingClientTest, CancellingWhileAMessageWaitsForTheConsumerReturnsAtOnce) {
  asio::io_context io;
  ScriptedAgent agent(io, "202 STREAM\n\n\n203 STREAMING\n\none\n\n203 STREAMING\n\ntwo\n\n201 FIN\n");
  Context ctx(io.get_executor());
  // The consumer goes away after the first message: the second hand-over can only end by
  // the cancellation.
  StreamOutcome outcome = Stream(io, agent.Port(), ctx, [&] { ctx.Cancel(); });
  EXPECT_EQ(outcome.error, "context canceled");
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"one"});
}

TEST(LineReaderTest, EndsAtAnOverlongLine) {
  asio::io_context io;
  ScriptedAgent agent(io, "abcde\r\nok\nlonger line\nnever read\n");
  std::vector<std::string> lines;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent.Port()),
                                      asio::use_awaitable);
        // The agent reads until this half close before it writes; without it no line would arrive.
        socket.shutdown(tcp::socket::shutdown_send);
        // With a limit of 5, "abcde\r\n" still passes because the line ending does not count,
        // while "longer line" ends the reading for good.
        LineReader reader(socket, 5, std::chrono::seconds(10));
        while (auto line = co_await reader.Next()) lines.push_back(*line);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(lines, (std::vector<std::string>{"abcde", "ok"}));
}

}  // namespace
}  // namespace orlane::protocol
