/*
 * Drives Client against a ScriptedAgent on the loopback address, both sharing one io_context. A
 * typical case starts an agent with a canned answer, points a client at its port, runs the loop
 * through RunToEnd or RunUntilDone, and then checks the response or error, in some tests also the
 * bytes the agent received. The table tests give each case a fresh io_context and agent, so cases
 * do not affect one another. IsNetwork tells failures apart: true where no connection to the agent
 * was made, false for requests and answers that break the protocol or a limit.
 */
#include "protocol/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "scripted_agent.h"

namespace orlane::protocol {
namespace {

using asio::ip::tcp;
using testing::ScriptedAgent;

// Runs io until it has no work left, the agent's included, so the agent has finished too when this
// returns. An agent that gets no connection would keep the loop going; RunUntilDone is for that
// case.
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  // The coroutine reads its capture through the closure, so store has to be a named local that
  // outlives the loop; inner is a parameter and therefore lives in the coroutine frame.
  auto store = [&result](asio::awaitable<T> inner) -> asio::awaitable<void> {
    result.emplace(co_await std::move(inner));
  };
  // Thrown from the completion handler, the exception leaves io.run and fails the test instead of
  // being lost with the coroutine.
  asio::co_spawn(io, store(std::move(task)), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  return std::move(*result);
}

// Runs task until it has its result, leaving the loop's other work (an agent still waiting for
// a connection) as it is.
template <class T>
T RunUntilDone(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  auto store = [&result](asio::awaitable<T> inner) -> asio::awaitable<void> {
    result.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(task)), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  // run_one blocks for one handler and returns 0 when io is out of work, which ends the loop even
  // without a result.
  while (!result && io.run_one() > 0) {
  }
  return std::move(*result);
}

AgentEndpoint Loopback(std::uint16_t port) { return AgentEndpoint{"127.0.0.1", port, "secret-token"}; }

TEST(AgentAddressTest, BracketsIpv6Literals) {
  EXPECT_EQ(AgentAddress("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(AgentAddress("10.0.0.5", 443), "10.0.0.5:443");
  EXPECT_EQ(AgentAddress("agent.example", 19120), "agent.example:19120");
}

TEST(ClientTest, WritesTheRequestBytesThenHalfCloses) {
  struct Case {
    const char* name;
    Request request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no payload", MakeRequest("SYSINFO", "LIST", "V3"), "SYSINFO LIST V3\nToken: secret-token\n"},
      {"empty list", MakeRequest("PKGS", "ADD", "V2", std::vector<std::string>{}),
       "PKGS ADD V2\nToken: secret-token\n\n[]\n"},
      {"unit name", MakeRequest("SYSTEMCTL", "START", "V2", std::string("nginx.service")),
       "SYSTEMCTL START V2\nToken: secret-token\n\n\"nginx.service\"\n"},
      {"escapes", MakeRequest("PKGS", "REMOVE", "V2", std::vector<std::string>{"a<b>&c"}),
       "PKGS REMOVE V2\nToken: secret-token\n\n[\"a\\u003cb\\u003e\\u0026c\"]\n"},
      {"sorted map keys", MakeRequest("X", "Y", "V2", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
       "X Y V2\nToken: secret-token\n\n{\"a\":1,\"b\":2}\n"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, "204 OK\n");
    Client<boost::json::value> client(Loopback(agent.Port()));
    auto response = RunToEnd(io, client.SendRequest(c.request));
    ASSERT_TRUE(response) << c.name << ": " << response.error().Message();
    EXPECT_EQ(agent.Received(), c.expected) << c.name;
  }
}

TEST(ClientTest, ReadsPlainAnswers) {
  struct Case {
    std::string answer;
    std::int64_t code;
    std::string text;
    std::string payload;  // serialized JSON of the decoded payload
  };
  // Longer than the reader's largest read: taken out of its buffer whole, with lines after it.
  const std::string long_text(3 << 20, 'a');
  // An empty answer counts as 204 with the text "204 ". JSON may be spread over lines, which are
  // joined without their CR and LF, and the last line needs no LF. In "200 \n" the text is empty,
  // but the space after the code has to be there.
  const std::vector<Case> cases = {
      {"", 204, "204 ", "null"},
      {"204 Done\n", 204, "Done", "null"},
      {"200 OK\n{\"name\":\n\"nginx\"}\n", 200, "OK", "{\"name\":\"nginx\"}"},
      {"200 OK\r\n[1,\r\n2]\r\n", 200, "OK", "[1,2]"},
      {"200 OK\n[1]", 200, "OK", "[1]"},
      {"200 \n", 200, "", "null"},
      {"-7 odd\n", -7, "odd", "null"},
      {"500 FAILED\n", 500, "FAILED", "null"},
      {"200 OK\r\n[\"" + long_text + "\",\r\n1,\n2]\r\n", 200, "OK", "[\"" + long_text + "\",1,2]"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, c.answer);
    Client<boost::json::value> client(Loopback(agent.Port()));
    auto response = RunToEnd(io, client.SendRequest(MakeRequest("SYSINFO", "LIST", "V2")));
    ASSERT_TRUE(response) << c.answer << ": " << response.error().Message();
    EXPECT_EQ(response->StatusCode, c.code) << c.answer;
    EXPECT_EQ(response->StatusText, c.text) << c.answer;
    EXPECT_EQ(boost::json::serialize(response->Payload), c.payload) << c.answer;
  }
}

TEST(ClientTest, ALineLongerThanTheLimitEndsTheAnswer) {
  struct Case {
    const char* name;
    std::size_t max_line;
    std::string answer;
    std::int64_t code;
    std::string payload;  // serialized JSON of the decoded payload
  };
  constexpr std::size_t kLong = 2 << 20;  // longer than the reader's largest read
  // The two quotes bring the line to exactly kLong bytes.
  const std::string at_limit = "\"" + std::string(kLong - 2, 'a') + "\"";
  // The limit counts a line without its CR or LF: "abcdef" with its quotes is 8 bytes and fits,
  // "abcdefg" makes 9 and does not. An overlong line acts as the end of the answer, not as an
  // error, so the [1] after it is ignored and the payload stays null. When the status line itself
  // is too long, the result is the 204 of an empty answer.
  const std::vector<Case> cases = {
      {"line at the limit", 8, "200 OK\n\"abcdef\"\n", 200, "\"abcdef\""},
      {"CR after a line at the limit", 8, "200 OK\n\"abcdef\"\r\n", 200, "\"abcdef\""},
      {"line over the limit, and what follows", 8, "200 OK\n\"abcdefg\"\n[1]\n", 200, "null"},
      {"status line over the limit", 8, "200 OKAYYY\n[1]\n", 204, "null"},
      {"long line at the limit", kLong, "200 OK\n" + at_limit + "\r\n", 200, at_limit},
      {"long line over the limit, and what follows", kLong, "200 OK\n\"" + std::string(kLong, 'a') + "\"\n[1]\n", 200,
       "null"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, c.answer);
    AgentEndpoint endpoint = Loopback(agent.Port());
    endpoint.limits.max_line = c.max_line;
    Client<boost::json::value> client(endpoint);
    auto response = RunToEnd(io, client.SendRequest(MakeRequest("SYSINFO", "LIST", "V2")));
    ASSERT_TRUE(response) << c.name << ": " << response.error().Message();
    EXPECT_EQ(response->StatusCode, c.code) << c.name;
    // EXPECT_TRUE on a comparison keeps strings of 2 MiB out of the failure output.
    EXPECT_TRUE(boost::json::serialize(response->Payload) == c.payload) << c.name;
  }
}

TEST(ClientTest, AnAnswerPastItsBoundFailsThatRequestAlone) {
  struct Case {
    const char* name;
    std::size_t max_answer;
    std::string answer;
    bool fits;
  };
  constexpr std::size_t kLarge = 3 << 20;  // several of the reader's largest reads
  const std::string large = "200 OK\r\n[\"" + std::string(kLarge, 'a') + "\"]\r\n";
  const std::string blanks_then_json =
      "200 OK\n" + std::string(kLarge, ' ') + "\n" + std::string(kLarge, ' ') + "\n[1]\n";
  std::string empty_lines = "200 OK\n";
  empty_lines.append(100000, '\n');
  // Unlike the line limit, this bound counts line ends too and fails the request when passed: "200
  // OK\n" is 7 bytes and "[1]\n" is 4, so 11 fits. An added space or CR makes 12, and dropping the
  // last LF makes 10. Blank and empty lines count as well, though they add nothing to the JSON.
  const std::vector<Case> cases = {
      {"exactly at the bound", 11, "200 OK\n[1]\n", true},
      {"one byte past it", 11, "200 OK\n[1] \n", false},
      {"last line without LF at the bound", 10, "200 OK\n[1]", true},
      {"CR counted", 11, "200 OK\r\n[1]\n", false},
      {"status line alone past it", 4, "200 OK\n", false},
      {"large answer under the bound", large.size(), large, true},
      {"large answer past the bound", large.size() - 1, large, false},
      {"long lines of blanks before the JSON", kLarge, blanks_then_json, false},
      {"endless empty lines", 65536, empty_lines, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, c.answer);
    AgentEndpoint endpoint = Loopback(agent.Port());
    endpoint.limits.max_answer = c.max_answer;
    Client<boost::json::value> client(endpoint);
    auto response = RunToEnd(io, client.SendRequest(MakeRequest("SYSINFO", "LIST", "V3")));
    if (c.fits) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().Message();
      EXPECT_EQ(response->StatusCode, 200) << c.name;
      EXPECT_TRUE(response->Payload.is_array()) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().Message(), "answer longer than " + std::to_string(c.max_answer) + " bytes") << c.name;
      EXPECT_FALSE(response.error().IsNetwork()) << c.name;
    }
  }
}

TEST(ClientTest, ARequestWithAControlCharacterInItsLinesIsNeverSent) {
  struct Case {
    const char* name;
    Request request;
    std::string token;
    std::string error;
  };
  // The command and the token each take one line of the request, so a line break inside either
  // would start a line of its own. The check covers other control characters as well, NUL and DEL
  // among them.
  const std::vector<Case> cases = {
      {"lines in the token", MakeRequest("SYSINFO", "LIST", "V3"), "x\r\nSET pwned 1\r\nQUIT",
       "invalid request: control character in the token"},
      {"LF alone", MakeRequest("SYSINFO", "LIST", "V3"), "x\nQUIT", "invalid request: control character in the token"},
      {"DEL", MakeRequest("SYSINFO", "LIST", "V3"), "x\x7f", "invalid request: control character in the token"},
      {"NUL", MakeRequest("SYSINFO", "LIST", "V3"), std::string("x\0y", 3),
       "invalid request: control character in the token"},
      {"a word of the command line", MakeRequest("PKGS", "LIST\nQUIT", "V2"), "secret-token",
       "invalid request: control character in the command line"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, "204 OK\n");
    AgentEndpoint endpoint = Loopback(agent.Port());
    endpoint.token = c.token;
    Client<boost::json::value> client(endpoint);
    auto response = RunToEnd(io, client.SendRequest(c.request));
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().Message(), c.error) << c.name;
    EXPECT_FALSE(response.error().IsNetwork()) << c.name;
    // The refusal comes before the first byte is written, so not even the command line reaches the
    // agent.
    EXPECT_EQ(agent.Received(), "") << c.name;
  }
}

TEST(ClientTest, AgentsAreReachedOnlyOnTheAllowedNetworks) {
  struct Case {
    const char* host;
    const char* allowed;  // empty: anywhere
    bool reached;
  };
  // "localhost" is resolved first, so a name cannot lead around the list.
  const std::vector<Case> cases = {
      {"127.0.0.1", "", true},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"127.0.0.1", "10.0.0.0/8, 127.0.0.1", true},
      {"127.0.0.1", "10.0.0.0/8, ::1", false},
      {"127.0.0.1", "127.0.0.2/32", false},
      {"localhost", "10.0.0.0/8", false},
      {"localhost", "127.0.0.0/8", true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.host) + " in [" + c.allowed + "]";
    asio::io_context io;
    ScriptedAgent agent(io, "204 OK\n");
    AgentEndpoint endpoint{c.host, agent.Port(), "secret-token"};
    // An empty string leaves allowed_networks unset, which permits any address; a list is
    // comma-separated and may hold single addresses beside prefixes.
    if (*c.allowed) {
      auto allowed = NetworkList::Parse(c.allowed);
      ASSERT_TRUE(allowed) << name << ": " << allowed.error().Message();
      endpoint.limits.allowed_networks = std::make_shared<const NetworkList>(std::move(*allowed));
    }
    Client<boost::json::value> client(endpoint);
    // A refused host gets no connection, so the agent stays waiting and RunToEnd would not return.
    auto response = RunUntilDone(io, client.SendRequest(MakeRequest("SYSINFO", "LIST", "V3")));
    if (c.reached) {
      ASSERT_TRUE(response) << name << ": " << response.error().Message();
      EXPECT_EQ(agent.Received(), "SYSINFO LIST V3\nToken: secret-token\n") << name;
    } else {
      ASSERT_FALSE(response) << name;
      // The message shows the host as configured, so for localhost it has the name and not the
      // resolved address.
      EXPECT_EQ(response.error().Message(),
                "dial tcp " + AgentAddress(c.host, agent.Port()) + ": no address in QUILLET_ALLOWED_NETWORKS")
          << name;
      EXPECT_TRUE(response.error().IsNetwork()) << name;
      EXPECT_EQ(agent.Received(), "") << name;
    }
  }
}

TEST(ClientTest, RejectsMalformedPlainAnswers) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // Exactly one space must separate the code from a text of at most one word, and the code must be
  // a number that fits 64 bits. The last case has a valid status line and fails later, on JSON
  // that stops in the middle of an object.
  const std::vector<Case> cases = {
      {"200 one two\n", "invalid response line"},
      {"200  OK\n", "invalid response line"},
      {"200\n", "invalid response line"},
      {"\n", "invalid response line"},
      {"abc OK\n", "invalid response line"},
      {"2x0 OK\n", "invalid response line"},
      {"99999999999999999999 OK\n", "invalid response line"},
      {"200 OK\n{\"a\":\n", "invalid JSON"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedAgent agent(io, c.answer);
    Client<boost::json::value> client(Loopback(agent.Port()));
    auto response = RunToEnd(io, client.SendRequest(MakeRequest("SYSINFO", "LIST", "V2")));
    ASSERT_FALSE(response) << c.answer;
    EXPECT_EQ(response.error().Message().substr(0, c.error.size()), c.error) << c.answer;
    EXPECT_FALSE(response.error().IsNetwork()) << c.answer;
  }
}

TEST(ClientTest, DecodesIntoTypedPayloadsWithTheJsonInputRules) {
  asio::io_context io;
  ScriptedAgent agent(io, "200 OK\n[\"a\",\"b\"]\n");
  Client<std::vector<std::string>> client(Loopback(agent.Port()));
  auto response = RunToEnd(io, client.SendRequest(MakeRequest("PKGS", "LIST", "V2")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Payload, (std::vector<std::string>{"a", "b"}));

  // A second io_context is used because the first has run to its end and is stopped. The answer
  // here is valid JSON of the wrong type, which must fail the request instead of giving an empty
  // list.
  asio::io_context io2;
  ScriptedAgent wrong_type(io2, "200 OK\n{\"a\":1}\n");
  Client<std::vector<std::string>> typed(Loopback(wrong_type.Port()));
  auto failed = RunToEnd(io2, typed.SendRequest(MakeRequest("PKGS", "LIST", "V2")));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().IsNetwork());
}

TEST(ClientTest, ConnectionFailureIsANetworkError) {
  asio::io_context io;
  std::uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nothing should be listening there when the client connects.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  Client<boost::json::value> client(Loopback(closed_port));
  auto response = RunToEnd(io, client.SendRequest(MakeRequest("SYSINFO", "LIST", "V2")));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().IsNetwork());
  EXPECT_EQ(response.error().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": ", 0), 0u)
      << response.error().Message();
}

}  // namespace
}  // namespace orlane::protocol
