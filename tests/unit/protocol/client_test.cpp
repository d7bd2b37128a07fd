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

template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  auto store = [&result](asio::awaitable<T> inner) -> asio::awaitable<void> { result.emplace(co_await std::move(inner)); };
  asio::co_spawn(io, store(std::move(task)), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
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
  const std::string at_limit = "\"" + std::string(kLong - 2, 'a') + "\"";
  const std::vector<Case> cases = {
      {"line at the limit", 8, "200 OK\n\"abcdef\"\n", 200, "\"abcdef\""},
      {"CR after a line at the limit", 8, "200 OK\n\"abcdef\"\r\n", 200, "\"abcdef\""},
      {"line over the limit, and what follows", 8, "200 OK\n\"abcdefg\"\n[1]\n", 200, "null"},
      {"status line over the limit", 8, "200 OKAYYY\n[1]\n", 204, "null"},
      {"long line at the limit", kLong, "200 OK\n" + at_limit + "\r\n", 200, at_limit},
      {"long line over the limit, and what follows", kLong, "200 OK\n\"" + std::string(kLong, 'a') + "\"\n[1]\n",
       200, "null"},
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
    EXPECT_TRUE(boost::json::serialize(response->Payload) == c.payload) << c.name;
  }
}

TEST(ClientTest, RejectsMalformedPlainAnswers) {
  struct Case {
    std::string answer;
    std::string error;
  };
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
