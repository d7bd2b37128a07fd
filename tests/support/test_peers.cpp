#include "test_peers.h"

#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <stdexcept>

#include "auth/oidc.h"
#include "http/client.h"
#include "run_sync.h"
#include "util/base64.h"

namespace orlane::test {

namespace {

std::string NodeScript(const char* relative) { return std::string(ORLANE_SOURCE_DIR) + "/" + relative; }

boost::json::object ReadReadyLine(ChildProcess& process, const char* what) {
  auto line = process.ReadLine();
  if (!line) throw std::runtime_error(std::string(what) + " did not start");
  boost::json::value parsed = boost::json::parse(*line);
  return parsed.as_object();
}

}  // namespace

SimpleResponse SendHttp(const std::string& method, const std::string& url,
                        std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  http::ClientRequest request{.method = method, .url = url, .headers = std::move(headers), .body = std::move(body)};
  auto result = RunSyncWith([&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<util::Result<http::ClientResponse>> {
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
                                         {"IDP_FRONTEND_CLIENT_ID", kFrontendClientId}});
  auto ready = ReadReadyLine(*process_, "the identity provider");
  domain_ = ready.at("domain").as_string().c_str();
  issuer_ = ready.at("issuer").as_string().c_str();
  ca_file_ = ready.at("caFile").as_string().c_str();
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

TestIdentityProvider::~TestIdentityProvider() {
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestIdentityProvider::Stop() { process_->Stop(); }

std::string TestIdentityProvider::AccessToken() {
  std::string credentials = auth::FormUrlEncode(kServerClientId) + ":" + auth::FormUrlEncode(kServerClientSecret);
  auto response = SendHttp("POST", issuer_ + "/token",
                           {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Authorization", "Basic " + util::Base64Encode(credentials)}},
                           "grant_type=client_credentials");
  if (response.status != 200) throw std::runtime_error("token request failed: " + response.body);
  boost::json::value parsed = boost::json::parse(response.body);
  return parsed.at("access_token").as_string().c_str();
}

RelayFake::RelayFake() {
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"node", NodeScript("tools/relay-fake/server.mjs")},
                                            std::map<std::string, std::string>{{"RELAY_FAKE_TOKEN", kToken}});
  url_ = ReadReadyLine(*process_, "the relay fake").at("url").as_string().c_str();
}

void RelayFake::SetState(const std::string& json) {
  auto response = SendHttp("PUT", url_ + "/fake/state", {{"Content-Type", "application/json"}}, json);
  if (response.status != 204) throw std::runtime_error("relay fake refused its state: " + response.body);
}

std::vector<std::string> RelayFake::Requests() {
  auto response = SendHttp("GET", url_ + "/fake/requests");
  std::vector<std::string> targets;
  boost::json::value parsed = boost::json::parse(response.body);
  for (const auto& item : parsed.as_array()) targets.emplace_back(item.as_string().c_str());
  return targets;
}

}  // namespace orlane::test
