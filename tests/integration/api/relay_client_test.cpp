// The relay service client against the loopback relay fake.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "http/client.h"
#include "relay/api.h"
#include "support/run_sync.h"
#include "support/test_peers.h"

namespace orlane::relay {
namespace {

using Targets = std::vector<std::string>;

std::string Client(int server, int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":"c)" + std::to_string(id) +
         R"(","publicKey":"pub","privateKey":"priv","presharedKey":"psk","relayServerId":)" + std::to_string(server) +
         R"(,"allocatedIp":"10.0.0.)" + std::to_string(id) + R"(","allowedIp":"10.0.0.0/24","enabled":true})";
}

// Each test gets its own fake, which holds the relay servers as JSON and records the targets asked
// for. The calls under test receive an HTTP client but no address or token; they take those from
// the environment.
class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument lets setenv overwrite, so each test starts with the right address and
    // token even after one that changed them.
    setenv("RELAY_VPN_SERVER", fake_.Url().c_str(), 1);
    setenv("RELAY_VPN_SERVER_ACCESS_TOKEN", test::RelayFake::kToken, 1);
    // Id 5 exists on servers 1 and 2: a client is told apart by the pair of server and client id,
    // not by its own id alone.
    fake_.SetState(R"({"servers":[{"id":1,"clients":[)" + Client(1, 5) + "," + Client(1, 6) +
                   R"(]},{"id":2,"clients":[)" + Client(2, 5) + R"(]},{"id":3,"clients":[)" + Client(3, 17) + "]}]}");
  }

  // Gives the call a fresh HTTP client and awaits its result while that client is alive. R has to
  // be named by the caller, as it cannot be deduced from the call.
  template <class R, class Call>
  R Run(Call call) {
    return test::RunSyncWith([&](auto executor) -> boost::asio::awaitable<R> {
      http::HttpClient client(executor);
      co_return co_await call(client);
    });
  }

  util::Result<std::vector<database::RelayClient>> AllClients() {
    return Run<util::Result<std::vector<database::RelayClient>>>(
        [](http::HttpClient& c) { return GetAllRelayClients(c); });
  }

  // Sets just the two ids; nullopt stands for a server to which that id was never given.
  database::Server WithRelay(std::optional<std::int64_t> server, std::optional<std::int64_t> client) {
    database::Server s;
    s.RelayServerId = server;
    s.RelayClientId = client;
    return s;
  }

  test::RelayFake fake_;
};

TEST_F(RelayClientTest, ListsTheClientsOfEveryRelayServerInOrder) {
  auto clients = AllClients();
  ASSERT_TRUE(clients) << clients.error().Message();
  // Pairs keep the two clients with id 5 apart.
  std::vector<std::pair<std::int64_t, std::int64_t>> ids;
  for (const auto& c : *clients) ids.emplace_back(c.RelayServerId, c.Id);
  EXPECT_EQ(ids, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 5}, {1, 6}, {2, 5}, {3, 17}}));
  EXPECT_EQ((*clients)[0].PrivateKey, "priv");
  // One request for the servers and then one for each of the three, in the order in which they
  // were listed.
  EXPECT_EQ(fake_.Requests(), (Targets{"/api/management/server", "/api/management/server/1/client",
                                       "/api/management/server/2/client", "/api/management/server/3/client"}));
}

TEST_F(RelayClientTest, ListingFailsWithTheStatusOfTheFailingCall) {
  struct Case {
    std::string failures;
    std::string error;
  } cases[] = {
      {R"({"/api/management/server":503})", "failed to fetch relay servers: 503 Service Unavailable"},
      {R"({"/api/management/server/2/client":500})", "failed to fetch relay clients: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // The failures map a request target to the status it is answered with. In the second case
    // server 1 still answers, yet the listing fails as a whole instead of returning a part.
    fake_.SetState(R"({"servers":[{"id":1,"clients":[]},{"id":2,"clients":[]}],"failures":)" + c.failures + "}");
    auto clients = AllClients();
    ASSERT_FALSE(clients);
    EXPECT_EQ(clients.error().Message(), c.error);
  }
}

TEST_F(RelayClientTest, FillsAndFetchesTheConfigurationOfOneClient) {
  auto server = WithRelay(3, 17);
  // The server is captured by reference because the call writes the fetched client into it.
  auto filled = Run<util::Status>([&](http::HttpClient& c) { return FillRelayClientForServer(c, server); });
  ASSERT_TRUE(filled) << filled.error().Message();
  ASSERT_TRUE(server.RelayClient.has_value());
  // The address belongs to client 17 in the fixture's state, which shows that the right one was
  // fetched.
  EXPECT_EQ(server.RelayClient->AllocatedIp, "10.0.0.17");

  auto config = Run<util::Result<std::string>>([&](http::HttpClient& c) { return GetRelayClientConfig(c, server); });
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_NE(config->find("PrivateKey = priv"), std::string::npos);
  // One request for each of the two calls: the configuration is fetched by the ids alone, without
  // asking for the client again.
  EXPECT_EQ(fake_.Requests(),
            (Targets{"/api/management/server/3/client/17", "/api/management/server/3/client/17/config"}));
}

TEST_F(RelayClientTest, ReportsMissingIdsAndServiceFailures) {
  // A relay server without a client id is not enough for either call.
  auto lacking = WithRelay(3, std::nullopt);
  auto filled = Run<util::Status>([&](http::HttpClient& c) { return FillRelayClientForServer(c, lacking); });
  auto config = Run<util::Result<std::string>>([&](http::HttpClient& c) { return GetRelayClientConfig(c, lacking); });
  ASSERT_FALSE(filled);
  ASSERT_FALSE(config);
  EXPECT_TRUE(IsNoRelayClient(filled.error()));
  EXPECT_EQ(config.error().Message(), "server has no relay client");
  // The missing id is noticed before anything is sent.
  EXPECT_TRUE(fake_.Requests().empty());

  // Both ids are present but the fake has no client 99, so the requests are sent and the service's
  // 404 ends up in the message.
  auto unknown = WithRelay(3, 99);
  filled = Run<util::Status>([&](http::HttpClient& c) { return FillRelayClientForServer(c, unknown); });
  config = Run<util::Result<std::string>>([&](http::HttpClient& c) { return GetRelayClientConfig(c, unknown); });
  EXPECT_EQ(filled.error().Message(), "failed to fetch relay client: 404 Not Found");
  EXPECT_EQ(config.error().Message(), "failed to fetch relay client config: 404 Not Found");

  // Takes effect at once because the token is read from the environment at the call.
  setenv("RELAY_VPN_SERVER_ACCESS_TOKEN", "wrong", 1);
  EXPECT_EQ(AllClients().error().Message(), "failed to fetch relay servers: 401 Unauthorized");

  // Nothing is expected to listen on this port, so the failure is one of the network and carries
  // no HTTP status.
  setenv("RELAY_VPN_SERVER", "http://127.0.0.1:1", 1);
  auto down = AllClients();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().IsNetwork());
}

TEST_F(RelayClientTest, AnAnswerThatIsNotTheExpectedJsonIsADecodeError) {
  // Valid JSON with text where a number belongs: the error comes from converting the answer, not
  // from parsing it.
  fake_.SetState(R"({"servers":[{"id":"one","clients":[]}]})");
  auto clients = AllClients();
  ASSERT_FALSE(clients);
  EXPECT_NE(clients.error().Message().find("json"), std::string::npos) << clients.error().Message();
}

}  // namespace
}  // namespace orlane::relay
