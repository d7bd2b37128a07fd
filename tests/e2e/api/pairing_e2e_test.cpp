// QR pairing of the app through the real program: the operator's stream, the app's activation,
// and the app token opening the app's routes afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server_test.h"
#include "support/event_stream_client.h"

namespace orlane {
namespace {

using test::EventStreamClient;

constexpr const char* kAddressStart = "https://127.0.0.1/api/pavilo/login?token=";

// An app token of the length a device's push token has; `name` tells them apart.
std::string AppToken(const std::string& name) { return name + "-0123456789abcdef0123456789abcdef"; }

class PairingE2E : public test::ApiServerTest {
 protected:
  std::unique_ptr<EventStreamClient> OpenPairing() {
    return std::make_unique<EventStreamClient>(
        server_->Url("/api/streaming/pavilo/login"),
        std::vector<std::pair<std::string, std::string>>{{"Authorization", Bearer()}});
  }
  // The pairing token of the stream's first event.
  std::string PairingToken(EventStreamClient& stream) {
    auto address = stream.NextEvent();
    EXPECT_TRUE(address && address->starts_with(kAddressStart)) << address.value_or("(no event)");
    return address ? address->substr(std::string(kAddressStart).size()) : "";
  }
  test::SimpleResponse Activate(const std::string& query, const std::string& body) {
    return Call("POST", "/api/pavilo/login" + query, "", body);
  }
  // Activates the pairing token with the app's token and device name; the answer's status.
  int Pair(const std::string& pairing_token, const std::string& app_token, const std::string& device) {
    return Activate("?token=" + pairing_token, R"({"token":")" + app_token + R"(","deviceName":")" + device + "\"}")
        .status;
  }
  int StoredTokens(const std::string& token) {
    return std::stoi(Scalar("select count(*) from pavilo_token where token = '" + token + "'"));
  }
  // The last statement of the backend that listens for pairings: only it runs LISTEN and UNLISTEN.
  std::string ListeningBackendStatement() {
    return Scalar(
        "select query from pg_stat_activity where datname = current_database() and "
        "pid <> pg_backend_pid() and query like '%listen \"opr\\_%'");
  }
};

TEST_F(PairingE2E, PairingCompletesThroughTheStreamAndTheAppTokenOpensTheAppRoutes) {
  InsertServer("m-1", "alpha");
  auto stream = OpenPairing();
  EXPECT_EQ(stream->Status(), 200);
  EXPECT_EQ(stream->Header("content-type"), "text/event-stream");
  EXPECT_EQ(stream->Header("cache-control"), "no-store");
  const std::string token = PairingToken(*stream);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find('='), std::string::npos);

  // A token that was only shown as a QR code opens nothing.
  EXPECT_EQ(Call("GET", "/api/pavilo/server/m-1/cpu", "Bearer " + token).status, 401);
  EXPECT_EQ(Call("GET", "/api/management/server", "Bearer " + token).status, 401);

  struct Refusal {
    std::string query, body, answer_start;
  } refusals[] = {
      // The body is read first, whatever the token.
      {"?token=unknown", "{", "{\"message\":\"Failed to decode request body\",\"innerError\":{"},
      {"?token=" + token, R"({"token":7,"deviceName":"x"})", "{\"message\":\"Failed to decode request body\""},
      {"?token=" + token, R"({"token":"","deviceName":"x"})", "{\"message\":\"Failed to decode request body\""},
      // App tokens short enough to be guessed, or unfit for a header line; unusable device names.
      {"?token=" + token, R"({"token":")" + std::string(31, 'a') + R"(","deviceName":"x"})",
       "{\"message\":\"Failed to decode request body\""},
      {"?token=" + token, R"({"token":")" + std::string(40, 'a') + R"( b","deviceName":"x"})",
       "{\"message\":\"Failed to decode request body\""},
      {"?token=" + token, R"({"token":")" + AppToken("app") + R"(","deviceName":"a\nb"})",
       "{\"message\":\"Failed to decode request body\""},
      {"?token=" + token, R"({"token":")" + AppToken("app") + R"(","deviceName":")" + std::string(256, 'n') + "\"}",
       "{\"message\":\"Failed to decode request body\""},
      {"", R"({"token":")" + AppToken("app") + R"(","deviceName":"x"})",
       "{\"message\":\"Invalid authentication token\",\"innerError\":{}}\n"},
      {"?token=unknown", R"({"token":")" + AppToken("app") + R"(","deviceName":"x"})",
       "{\"message\":\"Invalid authentication token\""},
      // The pairing token was shown in the QR code: it cannot become the app's credential.
      {"?token=" + token, R"({"token":")" + token + R"(","deviceName":"x"})",
       "{\"message\":\"Invalid authentication token\""},
  };
  for (const auto& r : refusals) {
    auto refused = Activate(r.query, r.body);
    EXPECT_EQ(refused.status, 400) << r.query << " " << r.body;
    EXPECT_TRUE(refused.body.starts_with(r.answer_start)) << r.query << " " << r.body << ": " << refused.body;
    EXPECT_EQ(refused.content_type, test::kJsonContent);
  }

  const std::string app = AppToken("app-token-1");
  auto activated = Activate("?token=" + token, R"({"token":")" + app + R"(","deviceName":"Pixel 8 <Pro>"})");
  EXPECT_EQ(activated.status, 204);
  EXPECT_EQ(activated.body, "");
  EXPECT_EQ(stream->NextEvent(), std::optional<std::string>("Pixel 8 <Pro>"));
  EXPECT_EQ(stream->NextEvent(), std::nullopt);
  EXPECT_TRUE(stream->Ended());

  // The used pairing token cannot be activated again; the same app token cannot be stored twice.
  EXPECT_EQ(Pair(token, AppToken("other"), "x"), 400);

  // Tokens paired by an earlier release keep working, even when shorter than a new activation
  // allows or with a space.
  const std::string short_token = "short";
  const std::string spaced_token = "old phone token";
  db_.Exec("insert into pavilo_token (token, device_name) values ('" + short_token + "', 'old phone'), ('" +
           spaced_token + "', 'older phone')");

  struct Access {
    std::string method, path, authorization;
    int status;
  } accesses[] = {
      {"GET", "/api/pavilo/server/m-1/cpu", "Bearer " + app, 200},
      {"GET", "/api/pavilo/server/m-1/network", app, 200},
      {"GET", "/api/pavilo/server/m-1/storage", "bearer " + app, 401},
      {"GET", "/api/pavilo/server/m-1/storage", "", 401},
      {"GET", "/api/pavilo/server/unknown/cpu", "Bearer " + app, 404},
      {"GET", "/api/pavilo/server/unknown/cpu", "Bearer wrong", 401},
      {"GET", "/api/management/server", "Bearer " + app, 200},
      {"GET", "/api/pavilo/server/m-1/cpu", "Bearer " + short_token, 200},
      {"GET", "/api/management/server", "Bearer " + short_token, 200},
      {"GET", "/api/pavilo/server/m-1/cpu", "Bearer " + spaced_token, 200},
      {"GET", "/api/pavilo/server/m-1/cpu", "Bearer " + short_token + "x", 401},
      {"GET", "/api/pavilo/server/m-1/cpu", "Bearer " + std::string(1025, 's'), 401},
  };
  for (const auto& a : accesses) {
    auto r = Call(a.method, a.path, a.authorization);
    EXPECT_EQ(r.status, a.status) << a.path << " with '" << a.authorization << "'";
    if (a.status == 401 && a.path.starts_with("/api/pavilo/")) {
      EXPECT_EQ(r.body, "") << a.path;
    }
  }
  EXPECT_EQ(Call("GET", "/api/pavilo/server/unknown/cpu", "Bearer " + app).body,
            "{\"message\":\"Server not found\"}\n");
}

TEST_F(PairingE2E, AbandonedStreamsLeaveNoSubscriptionNorTokenAndEachPairingHearsOnlyItsOwn) {
  // The browser goes away before anyone pairs (its dialog was closed): the wait ends, its
  // channel is unlistened and its code removed.
  auto abandoned = OpenPairing();
  const std::string abandoned_token = PairingToken(*abandoned);
  const std::string abandoned_channel = "\"opr_" + abandoned_token + "\";";
  EXPECT_EQ(ListeningBackendStatement(), "listen " + abandoned_channel);
  EXPECT_EQ(StoredTokens(abandoned_token), 1);
  abandoned->Close();
  EXPECT_TRUE(Eventually([&] { return ListeningBackendStatement() == "unlisten " + abandoned_channel; }))
      << ListeningBackendStatement();
  EXPECT_TRUE(Eventually([&] { return StoredTokens(abandoned_token) == 0; }));

  // Two pairings open at once; the abandoned one's code is activated late, in vain.
  auto first = OpenPairing();
  auto second = OpenPairing();
  const std::string first_token = PairingToken(*first);
  const std::string second_token = PairingToken(*second);
  EXPECT_EQ(Pair(abandoned_token, AppToken("late"), "late phone"), 400);
  EXPECT_EQ(StoredTokens(AppToken("late")), 0);
  EXPECT_EQ(Pair(second_token, AppToken("app-2"), "second phone"), 204);
  EXPECT_EQ(second->NextEvent(), std::optional<std::string>("second phone"));
  EXPECT_EQ(Pair(first_token, AppToken("app-1"), "first phone"), 204);
  EXPECT_EQ(first->NextEvent(), std::optional<std::string>("first phone"));
  EXPECT_TRUE(Eventually([&] { return ListeningBackendStatement().starts_with("unlisten "); }))
      << ListeningBackendStatement();

  // One after the other, each on a channel of its own.
  for (const char* device : {"third phone", "fourth phone"}) {
    auto stream = OpenPairing();
    const std::string token = PairingToken(*stream);
    EXPECT_EQ(Pair(token, AppToken(std::string(device).substr(0, 5)), device), 204);
    EXPECT_EQ(stream->NextEvent(), std::optional<std::string>(device));
    EXPECT_EQ(stream->NextEvent(), std::nullopt);
  }
}

TEST_F(PairingE2E, MoreStreamsThanThePoolHoldsWaitOnOneExtraConnection) {
  auto env = test::ServerEnvironment(db_, idp_, relay_);
  env["DATABASE_POOL_SIZE"] = "2";
  server_.reset();
  server_ = std::make_unique<test::ServerProcess>(env);
  const std::string bearer = Bearer();
  // A call that must be answered within 15 s; otherwise the program is stopped, which ends it.
  auto answered = [&](const std::string& method, const std::string& path, const std::string& authorization,
                      const std::string& body = {}) -> std::optional<test::SimpleResponse> {
    auto call = std::async(std::launch::async, [&] { return Call(method, path, authorization, body); });
    if (call.wait_for(std::chrono::seconds(15)) == std::future_status::ready) return call.get();
    server_.reset();
    call.wait();
    return std::nullopt;
  };

  constexpr int kStreams = 6;
  std::vector<std::unique_ptr<EventStreamClient>> streams;
  std::vector<std::string> tokens;
  for (int i = 0; i < kStreams; ++i) streams.push_back(OpenPairing());
  for (auto& stream : streams) {
    EXPECT_EQ(stream->Status(), 200);
    tokens.push_back(PairingToken(*stream));
  }
  // The pool's two connections, the one that listens for every stream and the session of the
  // server's instance lock (a scheduled job's session comes and goes besides).
  auto sessions = [&] {
    return std::stoi(
        Scalar("select count(*) from pg_stat_activity where datname = current_database() and "
               "pid <> pg_backend_pid()"));
  };
  EXPECT_TRUE(Eventually([&] { return sessions() <= 4; })) << sessions();

  auto listed = answered("GET", "/api/management/server", bearer);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  auto activated = answered("POST", "/api/pavilo/login?token=" + tokens.back(), "",
                            R"({"token":")" + AppToken("app-last") + R"(","deviceName":"last phone"})");
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->status, 204);
  EXPECT_EQ(streams.back()->NextEvent(), std::optional<std::string>("last phone"));
  EXPECT_EQ(streams.back()->NextEvent(), std::nullopt);
  // The others still wait; the first of them pairs as well.
  activated = answered("POST", "/api/pavilo/login?token=" + tokens.front(), "",
                       R"({"token":")" + AppToken("app-first") + R"(","deviceName":"first phone"})");
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->status, 204);
  EXPECT_EQ(streams.front()->NextEvent(), std::optional<std::string>("first phone"));
}

TEST_F(PairingE2E, OfActivationsAtOnceOnlyTheOneThatPairedSucceeds) {
  for (int round = 0; round < 5; ++round) {
    auto stream = OpenPairing();
    const std::string token = PairingToken(*stream);
    const std::string app = AppToken("app-" + std::to_string(round));
    std::vector<std::thread> apps;
    std::vector<int> statuses(6);
    for (int i = 0; i < 6; ++i) {
      apps.emplace_back([&, i] {
        statuses[i] = Activate("?token=" + token,
                               "{\"token\":\"" + app + "\",\"deviceName\":\"phone " + std::to_string(i) + "\"}")
                          .status;
      });
    }
    for (auto& a : apps) a.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1) << ::testing::PrintToString(statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5) << ::testing::PrintToString(statuses);
    // The device that succeeded is the one stored and announced.
    const std::string stored = Scalar("select device_name from pavilo_token where token = '" + app + "'");
    const int winner = static_cast<int>(std::find(statuses.begin(), statuses.end(), 204) - statuses.begin());
    EXPECT_EQ(stored, "phone " + std::to_string(winner));
    EXPECT_EQ(stream->NextEvent(), std::optional<std::string>(stored));
  }
}

TEST_F(PairingE2E, AnUnusedCodeExpiresWithItsStream) {
  auto env = test::ServerEnvironment(db_, idp_, relay_);
  env["PAIRING_TOKEN_LIFETIME"] = "1";
  server_.reset();
  server_ = std::make_unique<test::ServerProcess>(env);
  auto stream = OpenPairing();
  const std::string token = PairingToken(*stream);
  // No second event: the stream ends by itself once the code has expired, and takes it along.
  EXPECT_EQ(stream->NextEvent(), std::nullopt);
  EXPECT_TRUE(stream->Ended());
  EXPECT_TRUE(Eventually([&] { return StoredTokens(token) == 0; }));
  EXPECT_EQ(Pair(token, AppToken("late"), "late phone"), 400);

  // A code left behind by a process that ended is refused once expired, as an unknown one is.
  db_.Exec("insert into pavilo_token (token, expires_at) values ('left-behind', now() - interval '1 second')");
  EXPECT_EQ(Pair("left-behind", AppToken("late"), "late phone"), 400);
}

}  // namespace
}  // namespace orlane
