#pragma once
// The Cloud Messaging client: service-account credentials, the OAuth access token obtained with
// an RS256-signed JWT assertion, and the sending of data messages, one HTTP v1 request per
// target token.
//
// Endpoints are settings so that tests and local runs can point them at a loopback fake:
//   FCM_TOKEN_URL  the OAuth token endpoint (default: the credentials' "token_uri", else
//                  "https://oauth2.googleapis.com/token")
//   FCM_SEND_URL   the base URL of the send API (default "https://fcm.googleapis.com"); messages
//                  are posted to <base>/v1/projects/<project_id>/messages:send
// The private key and access tokens are never logged nor put into error texts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/fields.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace orlane::http {
class HttpClient;
}

namespace orlane::pavilo {

namespace asio = boost::asio;

// The members of a service-account credentials document that the client uses.
struct ServiceAccount {
  std::string project_id;
  std::string client_email;
  std::string private_key_pem;  // secret
  std::string token_uri;        // may be empty
};

// Reads a credentials document. Fails with "invalid credentials: <what>" when it is not JSON,
// its "type" is not "service_account", or project_id, client_email or private_key is missing
// or empty, or the private key is not an RSA key in PEM form.
util::Result<ServiceAccount> ParseServiceAccount(std::string_view json);

// The signed JWT assertion of the OAuth 2.0 JWT bearer grant: header {"alg":"RS256","typ":"JWT"},
// claims iss = client_email, scope = the messaging scope, aud = audience, iat = now,
// exp = now + 1 hour; signed with the account's key (RSASSA-PKCS1-v1_5 over SHA-256).
util::Result<std::string> SignJwtAssertion(const ServiceAccount& account, std::string_view audience,
                                           util::TimePoint now);

// Data messages: the data map and the device token it goes to.
using Data = std::map<std::string, std::string>;
struct Message {
  Data data;
  std::string token;
};

// The outcome of one message of a batch. The token is not part of it (tokens are credentials
// of the app).
struct SendResponse {
  bool success = false;
  std::string message_id;  // when success
  std::string error;       // when not: "<HTTP status> <service status>: <service message>" or the transport error
};
// {"success","messageId" or "error"}
void WriteJson(util::JsonWriter& w, const SendResponse& r);

struct BatchResponse {
  int success_count = 0;
  int failure_count = 0;
  std::vector<SendResponse> responses;  // in the order of the messages
};
constexpr auto FieldsOf(const BatchResponse* /*record*/) {
  return std::tuple{util::JsonField("successCount", &BatchResponse::success_count),
                    util::JsonField("failureCount", &BatchResponse::failure_count),
                    util::JsonField("responses", &BatchResponse::responses)};
}

struct MessagingOptions {
  std::string token_url;
  std::string send_url;                 // base URL, without the path
  std::size_t concurrency = 16;         // messages in flight at once
  std::chrono::seconds call_limit{30};  // longest wait for one token or send call
};

// FCM_TOKEN_URL and FCM_SEND_URL with their defaults (see above).
MessagingOptions MessagingOptionsFromEnvironment(const ServiceAccount& account);

// What the last call to the token endpoint found.
struct TokenEndpointState {
  enum class Kind { NotAsked, Ok, Unreachable, Refused };
  Kind kind = Kind::NotAsked;
  // Whether the endpoint ever gave a token.
  bool reached_before = false;
  // For Unreachable and Refused: the failure, without the request's address ("connect:
  // Connection refused", "token endpoint is unavailable: 503").
  std::string reason;
};

// Safe to use from many coroutines and threads at once.
class MessagingClient {
 public:
  // Most messages in one batch.
  static constexpr std::size_t kMaxBatchSize = 500;

  MessagingClient(ServiceAccount account, MessagingOptions options, std::shared_ptr<http::HttpClient> client);

  // A valid access token: the cached one while it has more than a minute left, otherwise a new
  // one from the token endpoint. Errors: the endpoint could not be asked (IsNetwork() true): the
  // transport error, or "token endpoint is unavailable: <status> ..." for a 408, 425, 429 or 5xx
  // answer; the
  // credentials were refused: "token endpoint refused the credentials: <status> <error
  // description>" for another answer outside 2xx or one without a token.
  asio::awaitable<util::Result<std::string>> AccessToken();
  // What the last call of AccessToken to the endpoint found (a cached token asks nothing).
  TokenEndpointState TokenState() const;

  // Sends every message (each one request, at most `concurrency` at once). Fails as a whole,
  // sending nothing, with "messages must not be nil or empty" for an empty list, with
  // "messages must not contain more than 500 elements" for a longer one, and when no access
  // token can be had. Single delivery failures only show in the answer.
  asio::awaitable<util::Result<BatchResponse>> SendEach(std::vector<Message> messages);

 private:
  asio::awaitable<SendResponse> SendOne(const Message& message, const std::string& access_token);

  ServiceAccount account_;
  MessagingOptions options_;
  std::shared_ptr<http::HttpClient> client_;
  asio::awaitable<util::Result<std::string>> RequestAccessToken();
  void NoteTokenState(TokenEndpointState::Kind kind, std::string reason);

  mutable std::mutex token_mutex_;
  TokenEndpointState token_state_;
  std::string access_token_;
  std::chrono::steady_clock::time_point token_expiry_{};
};

}  // namespace orlane::pavilo
