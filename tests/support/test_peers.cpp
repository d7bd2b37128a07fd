/*
 * Runs the project's Node peers as child processes and lets a test steer and question them. Each
 * constructor passes settings in environment variables, then blocks until the child prints one
 * line of JSON, which carries the addresses and file paths that the other methods rely on. From
 * then on tests talk to a peer over HTTP through SendHttp, which blocks until the answer is there.
 * Peers that work in a temporary folder are ended before that folder is deleted.
 */
#include "test_peers.h"

#include <boost/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "auth/oidc.h"
#include "http/client.h"
#include "run_sync.h"
#include "time_limits.h"
#include "util/base64.h"

namespace orlane::test {

namespace {

std::string NodeScript(const char* relative) { return std::string(ORLANE_SOURCE_DIR) + "/" + relative; }

// Waits for the child's first line and takes it as the sign that it is ready. No line means it did
// not start; a line that is not a JSON object throws from the parser or from as_object. The object
// is returned as a copy, so it outlives the parsed value.
boost::json::object ReadReadyLine(ChildProcess& process, const char* what) {
  auto line = process.ReadLine();
  if (!line) throw std::runtime_error(std::string(what) + " did not start");
  boost::json::value parsed = boost::json::parse(*line);
  return parsed.as_object();
}

}  // namespace

// Throws only when no response was had. An HTTP error status such as 404 comes back as a normal
// response, so callers for whom the status matters compare it themselves. A missing Content-Type
// becomes an empty string.
SimpleResponse SendHttp(const std::string& method, const std::string& url,
                        std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  http::ClientRequest request{.method = method, .url = url, .headers = std::move(headers), .body = std::move(body)};
  auto result = RunSyncWith(
      [&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<util::Result<http::ClientResponse>> {
        // The client is made inside the coroutine because it needs the executor of the loop that
        // runs this one request; nothing of it is kept for the next call.
        http::HttpClient client(executor);
        co_return co_await client.Send(std::move(request));
      });
  if (!result) throw std::runtime_error(result.error().Message());
  return SimpleResponse{result->status, result->body, result->Header("Content-Type").value_or("")};
}

TestIdentityProvider::TestIdentityProvider() {
  char pattern[] = "/tmp/orlane-idp.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"node", NodeScript("tools/idp/server.mjs")},
      std::map<std::string, std::string>{{"IDP_PORT", "0"},
                                         {"IDP_DIR", dir_},
                                         {"IDP_SERVER_CLIENT_ID", kServerClientId},
                                         {"IDP_SERVER_CLIENT_SECRET", kServerClientSecret},
                                         {"IDP_FRONTEND_CLIENT_ID", kFrontendClientId},
                                         {"IDP_READER_CLIENT_ID", kReaderClientId},
                                         {"IDP_READER_CLIENT_SECRET", kReaderClientSecret}});
  // The issuer, domain and CA path are known only once the provider has reported them, so
  // everything that uses them comes after this line.
  auto ready = ReadReadyLine(*process_, "the identity provider");
  domain_ = ready.at("domain").as_string().c_str();
  issuer_ = ready.at("issuer").as_string().c_str();
  ca_file_ = ready.at("caFile").as_string().c_str();
  // Changes the environment of the whole test process and replaces any earlier value. Children
  // that inherit this environment afterwards see the CA too.
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

TestIdentityProvider::~TestIdentityProvider() {
  // Members are destroyed only after the destructor's body, so without this reset the folder would
  // be deleted under a provider that is still running.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestIdentityProvider::Stop() { process_->Stop(); }

namespace {

// Asks the token endpoint for a token with HTTP Basic authentication; each call is a new request
// and nothing is cached.
std::string ClientCredentialsToken(const std::string& issuer, const char* client_id, const char* secret) {
  // OAuth 2.0 wants the id and the secret form-encoded before they are joined. The test secrets
  // contain a colon, which form encoding writes as %3A, so the colon added here is the only one
  // and marks where the id ends.
  std::string credentials = auth::FormUrlEncode(client_id) + ":" + auth::FormUrlEncode(secret);
  auto response = SendHttp("POST", issuer + "/token",
                           {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Authorization", "Basic " + util::Base64Encode(credentials)}},
                           "grant_type=client_credentials");
  // Checked before parsing, so that a refusal shows the provider's own answer and not a missing
  // "access_token".
  if (response.status != 200) throw std::runtime_error("token request failed: " + response.body);
  boost::json::value parsed = boost::json::parse(response.body);
  return parsed.at("access_token").as_string().c_str();
}

}  // namespace

std::string TestIdentityProvider::AccessToken() {
  return ClientCredentialsToken(issuer_, kServerClientId, kServerClientSecret);
}

std::string TestIdentityProvider::ReaderAccessToken() {
  return ClientCredentialsToken(issuer_, kReaderClientId, kReaderClientSecret);
}

RelayFake::RelayFake() {
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"node", NodeScript("tools/relay-fake/server.mjs")},
                                            std::map<std::string, std::string>{{"RELAY_FAKE_TOKEN", kToken}});
  // The parsed object is a temporary; assigning to url_ copies the characters before it goes away
  // at the end of the statement.
  url_ = ReadReadyLine(*process_, "the relay fake").at("url").as_string().c_str();
}

// The JSON goes out unchanged. Any answer but 204 throws, so a test does not carry on with the
// state it meant to replace.
void RelayFake::SetState(const std::string& json) {
  auto response = SendHttp("PUT", url_ + "/fake/state", {{"Content-Type", "application/json"}}, json);
  if (response.status != 204) throw std::runtime_error("relay fake refused its state: " + response.body);
}

// The answer must be a JSON array of strings; anything else throws while it is read.
std::vector<std::string> RelayFake::Requests() {
  auto response = SendHttp("GET", url_ + "/fake/requests");
  std::vector<std::string> targets;
  boost::json::value parsed = boost::json::parse(response.body);
  for (const auto& item : parsed.as_array()) targets.emplace_back(item.as_string().c_str());
  return targets;
}

namespace {

// mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and the
// same string is then the path: /tmp/orlane-push.XXXXXX may become /tmp/orlane-push.a1B2c3.
std::string MakeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void RemoveDir(const std::string& dir) {
  // Destructors call this, so errors go into a code that is dropped instead of being thrown.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Each value must be a JSON string; a number or a nested object throws instead of being converted.
std::map<std::string, std::string> StringMap(const boost::json::value& v) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.as_object()) out[std::string(key)] = value.as_string().c_str();
  return out;
}

}  // namespace

// The folder is made in the initialiser list because the child is told its path when it starts.
PushFake::PushFake() : dir_(MakeTempDir("orlane-push")) {
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"node", NodeScript("tools/push-fake/server.mjs")},
                                            std::map<std::string, std::string>{{"PUSH_FAKE_DIR", dir_}});
  auto ready = ReadReadyLine(*process_, "the push fake");
  url_ = ready.at("url").as_string().c_str();
  credentials_ = ready.at("credentials").as_string().c_str();
}

PushFake::~PushFake() {
  process_.reset();
  RemoveDir(dir_);
}

// Meant to be merged into the environment of the server under test. As it names
// GOOGLE_APPLICATION_CREDENTIALS, a ServerProcess given this map does not start a push fake of its
// own.
std::map<std::string, std::string> PushFake::Environment() const {
  return {{"GOOGLE_APPLICATION_CREDENTIALS", credentials_}, {"FCM_SEND_URL", url_}, {"FCM_TOKEN_URL", ""}};
}

// Both settings are sent on each call, so one left out is reset and not kept: SetState({"a"})
// sends {"refusedTokens":["a"],"refuseCredentials":false}, even if credentials were refused
// before.
void PushFake::SetState(const std::vector<std::string>& refused_tokens, bool refuse_credentials) {
  boost::json::array tokens;
  for (const auto& t : refused_tokens) tokens.emplace_back(t);
  boost::json::object state{{"refusedTokens", tokens}, {"refuseCredentials", refuse_credentials}};
  auto response =
      SendHttp("PUT", url_ + "/fake/state", {{"Content-Type", "application/json"}}, boost::json::serialize(state));
  if (response.status != 204) throw std::runtime_error("push fake refused its state: " + response.body);
}

std::vector<PushFake::Received> PushFake::Messages() {
  auto response = SendHttp("GET", url_ + "/fake/messages");
  std::vector<Received> out;
  const boost::json::value parsed = boost::json::parse(response.body);
  for (const auto& item : parsed.as_array()) {
    out.push_back({item.at("token").as_string().c_str(), StringMap(item.at("data"))});
  }
  return out;
}

// Fetches the whole list anew on each poll and returns the last one fetched. The outcome of the
// wait is not passed on, so after a timeout the list may be shorter than count and the caller has
// to check its size. A count of 0 is met by the first poll.
std::vector<PushFake::Received> PushFake::WaitForMessages(std::size_t count) {
  std::vector<Received> messages;
  WaitUntil(
      [&] {
        messages = Messages();
        return messages.size() >= count;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  return messages;
}

int PushFake::TokenRequests() {
  // as_int64 takes only a number written as an integer: 3 is accepted, 3.0 throws.
  return static_cast<int>(
      boost::json::parse(SendHttp("GET", url_ + "/fake/stats").body).at("tokenRequests").as_int64());
}

int PushFake::SendRequests() {
  return static_cast<int>(boost::json::parse(SendHttp("GET", url_ + "/fake/stats").body).at("sendRequests").as_int64());
}

// Because WaitForMessages counts from the last Clear(), a test with several phases clears between
// them or raises its count.
void PushFake::Clear() { SendHttp("DELETE", url_ + "/fake/messages"); }

SmtpSink::SmtpSink(bool start_tls) : dir_(MakeTempDir("orlane-smtp")) {
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"node", NodeScript("tools/smtp-sink/server.mjs")},
                                     std::map<std::string, std::string>{{"SMTP_SINK_DIR", dir_},
                                                                        {"SMTP_SINK_USER", kUser},
                                                                        {"SMTP_SINK_PASSWORD", kPassword},
                                                                        {"SMTP_SINK_STARTTLS", start_tls ? "1" : "0"}});
  // The sink has two ways in: port_ is where mail is delivered, control_url_ is the HTTP side that
  // Mails() reads.
  auto ready = ReadReadyLine(*process_, "the SMTP sink");
  port_ = static_cast<int>(ready.at("port").as_int64());
  control_url_ = ready.at("controlUrl").as_string().c_str();
  ca_file_ = ready.at("caFile").as_string().c_str();
}

SmtpSink::~SmtpSink() {
  process_.reset();
  RemoveDir(dir_);
}

// The CA file is only put into the returned map; unlike TestIdentityProvider, the sink leaves this
// process's own SSL_CERT_FILE alone. User and password are the ones the sink was started with, so
// the two stay in step.
std::map<std::string, std::string> SmtpSink::Environment() const {
  return {{"MAILER_SERVER", "127.0.0.1"}, {"MAILER_PORT", std::to_string(port_)}, {"MAILER_USER", kUser},
          {"MAILER_PASSWORD", kPassword}, {"MAILER_FROM", "orlane@example.com"},  {"MAILER_TO", "ops@example.com"},
          {"SSL_CERT_FILE", ca_file_}};
}

// Every field read here must be present with the expected type: at() throws for a missing key, so
// a change in the sink's format fails the test instead of yielding empty values.
std::vector<SmtpSink::Mail> SmtpSink::Mails() {
  auto response = SendHttp("GET", control_url_ + "/mails");
  std::vector<Mail> out;
  const boost::json::value parsed = boost::json::parse(response.body);
  for (const auto& item : parsed.as_array()) {
    Mail mail;
    mail.from = item.at("from").as_string().c_str();
    for (const auto& to : item.at("to").as_array()) mail.to.emplace_back(to.as_string().c_str());
    mail.user = item.at("user").as_string().c_str();
    mail.secure = item.at("secure").as_bool();
    mail.headers = StringMap(item.at("headers"));
    mail.html = item.at("html").as_string().c_str();
    out.push_back(std::move(mail));
  }
  return out;
}

}  // namespace orlane::test
