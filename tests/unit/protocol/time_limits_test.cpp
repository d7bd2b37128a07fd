// Time limits of agent requests, and streamed requests whose consumer went away.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/streaming_client.h"
#include "scripted_agent.h"
#include "support/scoped_env.h"
#include "support/stalling_peers.h"

namespace orlane::protocol {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAgent;

// Takes the two limits separately so that a case can make one short and the other long, which
// shows which of them ended the request.
AgentEndpoint Loopback(std::uint16_t port, std::chrono::milliseconds connect, std::chrono::milliseconds silence) {
  return AgentEndpoint{"127.0.0.1", port, "tok", AgentLimits{connect, silence}};
}

// Runs a plain request on a loop of its own; the result, or nothing when it did not end in 10 s.
std::optional<util::Result<Response<boost::json::value>>> Plain(const AgentEndpoint& endpoint) {
  asio::io_context io;
  // Two levels: the optional tells whether the call ended at all, the Result inside it whether the
  // call succeeded. Callers must check them in that order.
  std::optional<util::Result<Response<boost::json::value>>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Client<boost::json::value> client(endpoint);
        result.emplace(co_await client.SendRequest(MakeRequest("SYSTEMCTL", "LIST", "V2")));
      },
      asio::detached);
  // Returns after 10 s even with work pending, so a request that hangs yields an empty optional
  // and a failed assertion instead of a stuck test.
  io.run_for(10s);
  return result;
}

// Runs a streamed request whose consumer takes every message; the outcome, or nothing when
// it did not end in 10 s.
struct Streamed {
  util::Status status;
  std::vector<std::string> messages;
};
std::optional<Streamed> Stream(const AgentEndpoint& endpoint) {
  asio::io_context io;
  std::optional<Streamed> outcome;
  MessageChannel queue(io, 0);
  // Kept apart from the outcome, because messages arrive before there is a status to store.
  std::vector<std::string> messages;
  Context ctx(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, message] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          messages.push_back(std::move(message));
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        StreamingClient client(endpoint);
        util::Status status = co_await client.SendStreamingRequest(MakeRequest("PKGS", "UPDATE", "V2"), queue, ctx);
        queue.close();
        // The message list is left empty here: the consumer may still have to be resumed with a
        // message it was given, so the list is copied only after the loop has stopped.
        outcome.emplace(Streamed{status, {}});
      },
      asio::detached);
  io.run_for(10s);
  if (outcome) outcome->messages = messages;
  return outcome;
}

// Each case runs through both the plain and the streaming client, which must report the same text
// and both class it as a network error.
TEST(AgentTimeLimitsTest, AnAgentThatDoesNotAcceptOrSaysNothingFailsTheRequest) {
  test::UnacceptingPeer unaccepting;
  test::SilentPeer silent;
  const std::string silent_address = "127.0.0.1:" + std::to_string(silent.Port());
  struct Case {
    const char* name;
    AgentEndpoint endpoint;
    std::string error;
  };
  // The short limit is 300 ms and the other 5 s, both below the 10 s the helpers wait. The prefix
  // of the message tells the phases apart: "dial tcp" for a connection not established, "read tcp"
  // for an answer that does not come.
  const std::vector<Case> cases = {
      {"never accepts", Loopback(unaccepting.Port(), 300ms, 5s),
       "dial tcp 127.0.0.1:" + std::to_string(unaccepting.Port()) + ": i/o timeout"},
      {"accepts and says nothing", Loopback(silent.Port(), 5s, 300ms), "read tcp " + silent_address + ": i/o timeout"},
  };
  for (const Case& c : cases) {
    auto plain = Plain(c.endpoint);
    // The optional is checked before the result in it, and the result before its error, since each
    // step reads what the one before has established.
    ASSERT_TRUE(plain) << c.name << ": the request did not end";
    ASSERT_FALSE(*plain) << c.name;
    EXPECT_EQ(plain->error().Message(), c.error) << c.name;
    EXPECT_TRUE(plain->error().IsNetwork()) << c.name;

    auto streamed = Stream(c.endpoint);
    ASSERT_TRUE(streamed) << c.name << ": the streamed request did not end";
    ASSERT_FALSE(streamed->status) << c.name;
    EXPECT_EQ(streamed->status.error().Message(), c.error) << c.name;
    EXPECT_TRUE(streamed->status.error().IsNetwork()) << c.name;
  }
}

TEST(AgentTimeLimitsTest, SilenceAfterTheStatusLineFailsTooButSteadyAnswersAreNeverCut) {
  // The same answers, once with pauses well under the silence limit (they take longer than the
  // limit in all), once with pauses well over it, so that a loaded machine cannot blur the two.
  const std::vector<std::string> plain = {"200 OK\n", "[\"a\",", "\"b\",", "\"c\",", "\"d\",", "\"e\"]\n"};
  // The whole head comes in the first chunk, so what the pauses delay is the messages and the end
  // marker.
  std::vector<std::string> stream = {"202 STREAM\nx\ny\n"};
  // Every chunk is one complete message, numbered from 0 to 4.
  for (int i = 0; i < 5; ++i) stream.push_back("203 STREAMING\n\n{\"n\":" + std::to_string(i) + "}\n");
  // The leading blank line keeps the last message from standing directly before "201 FIN", where
  // it would be handed over a second time and make six.
  stream.push_back("\n201 FIN\n");

  {
    // Six chunks have five gaps of 100 ms, at least 500 ms in all, yet no single gap comes near
    // the limit. The request passes only if arriving data starts the silence limit afresh.
    test::DribblingPeer steady("", plain, 100ms);
    auto answer = Plain(Loopback(steady.Port(), 5s, 500ms));
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().Message() : "did not end");
    // The array is split in the middle of its JSON text, so five elements also show that the
    // pieces were joined before parsing.
    EXPECT_EQ((*answer)->Payload.as_array().size(), 5u);
  }
  {
    // Seven chunks have six gaps, about 600 ms against a limit of 500 ms.
    test::DribblingPeer steady("", stream, 100ms);
    auto streamed = Stream(Loopback(steady.Port(), 5s, 500ms));
    ASSERT_TRUE(streamed) << "did not end";
    EXPECT_TRUE(streamed->status) << streamed->status.error().Message();
    EXPECT_EQ(streamed->messages.size(), 5u);
  }
  {
    // A gap of 1500 ms is three times the limit, so the request fails in the first pause, well
    // within the 10 s of the helper.
    test::DribblingPeer stalling("", plain, 1500ms);
    auto answer = Plain(Loopback(stalling.Port(), 5s, 500ms));
    ASSERT_TRUE(answer) << "did not end";
    ASSERT_FALSE(*answer);
    // Only the end of the message is compared here; the full text with the address is covered by
    // the test above.
    EXPECT_NE(answer->error().Message().find(": i/o timeout"), std::string::npos) << answer->error().Message();
  }
  {
    test::DribblingPeer stalling("", stream, 1500ms);
    auto streamed = Stream(Loopback(stalling.Port(), 5s, 500ms));
    ASSERT_TRUE(streamed) << "did not end";
    ASSERT_FALSE(streamed->status);
    EXPECT_NE(streamed->status.error().Message().find(": i/o timeout"), std::string::npos);
    // The head alone arrives before the limit strikes, so nothing has been handed over yet.
    EXPECT_TRUE(streamed->messages.empty());
  }
}

TEST(AgentTimeLimitsTest, LimitsComeFromTheEnvironment) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // When an error is expected, the expected limits and the networks flag are not looked at.
  struct Case {
    Env env;
    std::optional<std::string> error;
    AgentLimits expected;
    bool networks = false;  // whether a list of allowed networks is expected
  };
  // All five limits differ from each other, so a variable stored in the wrong field would be
  // noticed.
  AgentLimits small;
  small.connect = 3s;
  small.silence = 120s;
  small.transaction_silence = 7200s;
  small.max_answer = 1024;
  small.max_sysinfo_answer = 512;
  // Durations are whole seconds and, like the sizes, must be positive: "0", "-1", "1.5" and "64M"
  // are refused, with the raw text repeated in the error. A network list of blanks only counts as
  // not set, whereas one bad item refuses the whole list and passes on the parser's message.
  const std::vector<Case> cases = {
      {{}, std::nullopt, AgentLimits{10s, 60s}},
      {{{"QUILLET_CONNECT_TIMEOUT", "3"},
        {"QUILLET_SILENCE_TIMEOUT", "120"},
        {"QUILLET_TRANSACTION_SILENCE_TIMEOUT", "7200"},
        {"QUILLET_MAX_ANSWER_BYTES", "1024"},
        {"QUILLET_MAX_SYSINFO_BYTES", "512"},
        {"QUILLET_ALLOWED_NETWORKS", "10.0.0.0/8"}},
       std::nullopt,
       small,
       true},
      {{{"QUILLET_ALLOWED_NETWORKS", " "}}, std::nullopt, AgentLimits{10s, 60s}},
      {{{"QUILLET_CONNECT_TIMEOUT", "0"}}, "invalid QUILLET_CONNECT_TIMEOUT: 0", {}},
      {{{"QUILLET_SILENCE_TIMEOUT", "1.5"}}, "invalid QUILLET_SILENCE_TIMEOUT: 1.5", {}},
      {{{"QUILLET_TRANSACTION_SILENCE_TIMEOUT", "-1"}}, "invalid QUILLET_TRANSACTION_SILENCE_TIMEOUT: -1", {}},
      {{{"QUILLET_MAX_ANSWER_BYTES", "64M"}}, "invalid QUILLET_MAX_ANSWER_BYTES: 64M", {}},
      {{{"QUILLET_MAX_SYSINFO_BYTES", "0"}}, "invalid QUILLET_MAX_SYSINFO_BYTES: 0", {}},
      {{{"QUILLET_ALLOWED_NETWORKS", "10.0.0.0/8,example.org"}},
       "invalid QUILLET_ALLOWED_NETWORKS: invalid network: example.org",
       {}},
  };
  for (const Case& c : cases) {
    const std::string name = c.env.empty() ? "unset" : c.env.front().first + "=" + c.env.front().second.value_or("");
    // Clears all six variables first, so that values from the machine's own environment cannot
    // leak into a case; the case's own values are set on top.
    test::ScopedEnv env{{"QUILLET_CONNECT_TIMEOUT", std::nullopt},
                        {"QUILLET_SILENCE_TIMEOUT", std::nullopt},
                        {"QUILLET_TRANSACTION_SILENCE_TIMEOUT", std::nullopt},
                        {"QUILLET_MAX_ANSWER_BYTES", std::nullopt},
                        {"QUILLET_MAX_SYSINFO_BYTES", std::nullopt},
                        {"QUILLET_ALLOWED_NETWORKS", std::nullopt}};
    for (const auto& [key, value] : c.env) env.Set(key, value);
    util::Result<AgentLimits> limits = AgentLimitsFromEnvironment();
    if (c.error) {
      ASSERT_FALSE(limits) << name;
      EXPECT_EQ(limits.error().Message(), *c.error);
    } else {
      ASSERT_TRUE(limits) << name << ": " << limits.error().Message();
      EXPECT_EQ(limits->connect, c.expected.connect) << name;
      EXPECT_EQ(limits->silence, c.expected.silence) << name;
      EXPECT_EQ(limits->transaction_silence, c.expected.transaction_silence) << name;
      EXPECT_EQ(limits->max_answer, c.expected.max_answer) << name;
      EXPECT_EQ(limits->max_sysinfo_answer, c.expected.max_sysinfo_answer) << name;
      // Only the presence of the list is compared, as a non-null pointer; its contents are tested
      // with NetworkList.
      EXPECT_EQ(limits->allowed_networks != nullptr, c.networks) << name;
    }
  }
}

TEST(StreamCancellationTest, AConsumerThatLeftNeverHoldsTheCall) {
  // The consumer takes the first message and leaves; the context is cancelled after `step`
  // turns of the loop: while connecting, writing, reading the head, handing over the message,
  // or at "201 FIN", where the last line waits to be handed over to nobody. Whatever the step,
  // the call returns.
  const std::string answer = "202 STREAM\n\n\n203 STREAMING\n\none\n\nlast words\n201 FIN\n";
  // Each step builds a new loop, agent, context and channel, so that a given number of turns
  // starts from the same state.
  for (int step = 0; step < 30; ++step) {
    asio::io_context io;
    ScriptedAgent agent(io, answer);
    Context ctx(io.get_executor());
    MessageChannel queue(io, 0);
    std::vector<std::string> taken;
    // Receives once and does not loop. The first hand-over, "one", finds this consumer; "last
    // words", which stands right before "201 FIN", finds nobody.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, message] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
          if (!ec) taken.push_back(message);
        },
        asio::detached);
    // Empty while the call is running. The turn loop below uses that to stop early, and the
    // assertion to detect a call that hangs.
    std::optional<util::Status> status;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          StreamingClient client(AgentEndpoint{"127.0.0.1", agent.Port(), "tok"});
          status = co_await client.SendStreamingRequest(MakeRequest("PKGS", "UPDATE", "V2"), queue, ctx);
          queue.close();
        },
        asio::detached);
    // run_one_for runs at most one handler, so the counter advances by one turn of the loop. With
    // step 0 nothing runs and the call starts with a context that is already cancelled.
    for (int s = 0; s < step && !status; ++s) {
      if (io.run_one_for(50ms) == 0) break;  // the call waits for something only a cancellation ends
    }
    ctx.Cancel();
    io.run_for(5s);
    ASSERT_TRUE(status) << "the call hangs when cancelled at step " << step;
    // The test does not demand a failure, but if the call fails, the cancellation must be the
    // reason given.
    if (!*status) {
      EXPECT_EQ(status->error().Message(), "context canceled") << "step " << step;
    }
    // None is taken when the cancellation comes before the first hand-over; closing the queue then
    // ends the waiting receive.
    EXPECT_LE(taken.size(), 1u);
  }
}

}  // namespace
}  // namespace orlane::protocol
