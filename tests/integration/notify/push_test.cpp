/*
 * Checks what the notifier sends, to whom, and what it reports when sending is refused. Tests
 * store tokens through Pair or Sql, call a Notify method, and judge it by the returned status, the
 * fake's messages and request counts, and the captured log. One refused token leaves the status
 * successful, whereas an unknown server, too many tokens or rejected credentials fail the call
 * before anything is sent. The last test parses credentials alone, without the fixture.
 */
#include <gtest/gtest.h>

#include <regex>

#include "integration/notify/push_fixture.h"
#include "support/log_capture.h"

namespace orlane::pavilo {
namespace {

using Data = std::map<std::string, std::string>;

database::AlertEntry Alert(float value, std::optional<std::string> identifier) {
  database::AlertEntry alert;
  // The 890 milliseconds are there to be dropped: 05:06:07.890 must appear in the push as
  // 2026-03-04T05:06:07Z.
  alert.Timestamp = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) +
                    std::chrono::minutes(6) + std::chrono::seconds(7) + std::chrono::milliseconds(890);
  // Has to read identifier before it is moved from below.
  alert.Measurement = identifier ? "disk" : "ram";
  alert.Value = value;
  alert.ServerId = "m-1";
  alert.Severity = "critical";
  alert.Identifier = std::move(identifier);
  return alert;
}

TEST_F(PushTest, EveryKindReachesEveryPairedTokenWithItsDataMap) {
  Pair({"phone-a", "phone-b"});
  Sql("insert into pavilo_token (token) values ('never-paired')");  // not a receiver: no device name
  const database::AlertEntry ram = Alert(80, std::nullopt);
  const database::AlertEntry disk = Alert(95.5f, "/var");
  struct Case {
    const char* name;
    std::function<asio::awaitable<util::Status>()> send;
    // Compared as a whole map, so a surplus key fails too, such as alertIdentifier on the RAM
    // alert. Numbers travel as strings, the alert value with six decimals: 95.5 becomes 95.500000.
    Data data;
  };
  const std::vector<Case> cases = {
      {"updates",
       [&] { return notifier_->NotifyUpdates(server_, 12); },
       {{"type", "updates"}, {"server", "web-1"}, {"serverId", "m-1"}, {"updateCount", "12"}}},
      {"alert without identifier",
       [&] { return notifier_->NotifyAlert(ram); },
       {{"type", "alert"},
        {"server", "web-1"},
        {"serverId", "m-1"},
        {"alertMeasurement", "ram"},
        {"alertValue", "80.000000"},
        {"alertSeverity", "critical"},
        {"alertTimestamp", "2026-03-04T05:06:07Z"}}},
      {"disk alert",
       [&] { return notifier_->NotifyAlert(disk); },
       {{"type", "alert"},
        {"server", "web-1"},
        {"serverId", "m-1"},
        {"alertMeasurement", "disk"},
        {"alertValue", "95.500000"},
        {"alertSeverity", "critical"},
        {"alertTimestamp", "2026-03-04T05:06:07Z"},
        {"alertIdentifier", "/var"}}},
      {"update failure",
       [&] { return notifier_->NotifyUpdateFailure(server_); },
       {{"type", "updateFailure"},
        {"server", "web-1"},
        {"serverId", "m-1"},
        {"title", "Auto update failure"},
        {"message", "Auto updates failed for server web-1"}}},
      {"update success",
       [&] { return notifier_->NotifyUpdateSuccess(server_); },
       {{"type", "updateSuccess"},
        {"server", "web-1"},
        {"serverId", "m-1"},
        {"title", "Auto update done"},
        {"message", "Auto updates finished for server web-1"}}},
  };
  for (const Case& c : cases) {
    push_.Clear();
    util::Status sent = Run(c.send());
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().Message();
    auto messages = push_.Messages();
    ASSERT_EQ(messages.size(), 2u) << c.name;
    // The set ignores the order of the sends, and two messages to the same token would leave a
    // single entry and fail the comparison.
    std::set<std::string> tokens{messages[0].token, messages[1].token};
    EXPECT_EQ(tokens, (std::set<std::string>{"phone-a", "phone-b"})) << c.name;
    EXPECT_EQ(messages[0].data, c.data) << c.name;
    EXPECT_EQ(messages[1].data, c.data) << c.name;
  }
  EXPECT_EQ(push_.TokenRequests(), 0) << "the access token of the first send is reused";
}

TEST_F(PushTest, AlertOfAServerThatIsGoneSendsNothing) {
  // With a phone paired, it is the missing server and not a lack of receivers that stops the send.
  Pair({"phone-a"});
  database::AlertEntry alert = Alert(91, std::nullopt);
  alert.ServerId = "gone";
  util::Status sent = Run(notifier_->NotifyAlert(alert));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "server not found");
  EXPECT_EQ(push_.SendRequests(), 0);
}

TEST_F(PushTest, WithoutPairedAppNothingIsSentNorLogged) {
  // Without a device name this row is no receiver, and an empty list of receivers is a success
  // rather than an error.
  Sql("insert into pavilo_token (token) values ('never-paired')");
  test::LogCapture log;
  EXPECT_TRUE(Run(notifier_->NotifyUpdates(server_, 1)));
  EXPECT_TRUE(Run(notifier_->NotifyUpdateSuccess(server_)));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  EXPECT_EQ(push_.TokenRequests() + push_.SendRequests(), 0);
}

TEST_F(PushTest, MoreThan500TokensFailAsAWholeAndSendNothing) {
  std::string values;
  // Builds one insert list of 501 rows, t-0 to t-500, with a comma before each but the first. One
  // row over the limit refuses the whole batch: it is neither split nor sent in part.
  for (int i = 0; i < 501; ++i) values.append(i ? ",('t-" : "('t-").append(std::to_string(i)).append("', 'phone')");
  Sql("insert into pavilo_token (token, device_name) values " + values);
  util::Status many = Run(notifier_->NotifyUpdates(server_, 1));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "messages must not contain more than 500 elements");
  EXPECT_EQ(push_.SendRequests(), 0);

  Sql("delete from pavilo_token where token = 't-0'");  // exactly 500: every one is sent
  ASSERT_TRUE(Run(notifier_->NotifyUpdates(server_, 1)));
  EXPECT_EQ(push_.Messages().size(), 500u);
}

TEST_F(PushTest, RefusedTokenShowsOnlyInTheLoggedAnswer) {
  Pair({"phone-a", "stale", "phone-b"});
  push_.SetState({"stale"});
  test::LogCapture log(logging::Level::Info);
  ASSERT_TRUE(Run(notifier_->NotifyUpdateSuccess(server_)));
  EXPECT_EQ(push_.Messages().size(), 2u);
  auto lines = log.LinesContaining("msg=\"Successfully sent message\"");
  ASSERT_EQ(lines.size(), 1u);
  // The backslashes belong to the searched text: the JSON answer stands inside a quoted log field,
  // so its own quotes are escaped.
  EXPECT_NE(lines[0].find(R"(\"successCount\":2,\"failureCount\":1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("404 NOT_FOUND"), std::string::npos) << lines[0];
  for (const char* secret : {"stale", "phone-a", "ya29."})
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
}

TEST_F(PushTest, RefusedCredentialsFailTheBatchWithoutLeakingTheKey) {
  Pair({"phone-a"});
  // The flag makes the token endpoint refuse, so no access token is obtained and the send endpoint
  // is not reached. Comparing the full message below also rules out any added text, such as key
  // material.
  push_.SetState({}, true);
  util::Status sent = Run(notifier_->NotifyUpdates(server_, 3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "token endpoint refused the credentials: 400 invalid_grant: Invalid grant: account not found");
  EXPECT_EQ(push_.SendRequests(), 0);
}

TEST(ServiceAccountTest, RefusesDocumentsThatAreNotUsableCredentials) {
  // The expected texts fix the order of the checks: type, then missing fields, then the key. The
  // third document's key "k" is not in PEM form either, yet the missing project_id is what gets
  // reported. For the first document just the prefix is given, which is why the loop compares with
  // starts_with.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "invalid credentials: "},
      {R"({"type":"authorized_user"})", "invalid credentials: type is not \"service_account\""},
      {R"({"type":"service_account","client_email":"a@b","private_key":"k"})",
       "invalid credentials: project_id is missing"},
      {R"({"type":"service_account","project_id":"p","client_email":"a@b","private_key":"not a key"})",
       "invalid credentials: private_key is not an RSA private key in PEM form"},
  };
  for (const auto& [document, error] : cases) {
    auto account = ParseServiceAccount(document);
    ASSERT_FALSE(account) << document;
    EXPECT_TRUE(account.error().Message().starts_with(error)) << document << ": " << account.error().Message();
  }
}

}  // namespace
}  // namespace orlane::pavilo
