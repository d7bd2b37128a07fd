/*
 * Sends batches of push messages through Firebase Cloud Messaging, authenticated as a service
 * account. SendEach gets one access token, cached or exchanged for a signed JWT, then lets several
 * coroutines share out the messages and collects one outcome for each. token_mutex_ guards the
 * cached token, its expiry and the recorded endpoint state, and is not held across a co_await.
 * Failing to get a token fails the whole batch, while a message that is refused only marks its own
 * entry.
 */
#include "pavilo/firebase.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "http/client.h"
#include "http/send_within.h"
#include "util/base64.h"
#include "util/env.h"
#include "util/wait_group.h"

namespace orlane::pavilo {

namespace {

constexpr const char* kDefaultTokenUrl = "https://oauth2.googleapis.com/token";
constexpr const char* kDefaultSendUrl = "https://fcm.googleapis.com";
constexpr const char* kMessagingScope = "https://www.googleapis.com/auth/firebase.messaging";
// A cached access token is renewed when less than this is left of it.
constexpr auto kTokenRenewalMargin = std::chrono::minutes(1);

// JWT parts use the URL alphabet of Base64 without padding, so "+" becomes "-" and "/" becomes
// "_".
std::string Base64Url(std::string_view bytes) {
  std::string text = util::Base64EncodeUnpadded(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads the string's memory in place, so pem must outlive it. Returns null for unreadable
// text and for a key of another kind.
KeyPtr ReadRsaKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The assertion is signed with RS256, so a well-formed key of another type, such as an EC key,
  // is refused too.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

// "<status> <service status>: <service message>" from an error answer of the service.
std::string DescribeErrorAnswer(const http::ClientResponse& response) {
  // The status alone is the fallback when the body is not the expected JSON: a gateway's HTML page
  // gives "502", while a full answer gives "404 NOT_FOUND: <message>".
  std::string text = std::to_string(response.status);
  auto parsed = util::ParseJsonText(response.body);
  if (!parsed || !parsed->is_object()) return text;
  const boost::json::value* error = parsed->as_object().if_contains("error");
  if (error == nullptr) return text;
  if (error->is_string()) {  // the OAuth token endpoint: {"error":"...","error_description":"..."}
    text += " " + std::string(error->as_string());
    if (const auto* description = parsed->as_object().if_contains("error_description");
        description != nullptr && description->is_string()) {
      text += ": " + std::string(description->as_string());
    }
    return text;
  }
  if (error->is_object()) {  // the send API: {"error":{"code":..,"message":"..","status":".."}}
    if (const auto* status = error->as_object().if_contains("status"); status != nullptr && status->is_string()) {
      text += " " + std::string(status->as_string());
    }
    if (const auto* message = error->as_object().if_contains("message"); message != nullptr && message->is_string()) {
      text += ": " + std::string(message->as_string());
    }
  }
  return text;
}

std::string MessageJson(const Message& message) {
  util::JsonWriter w;
  // Opens three nested objects, the outer one, "message" and "data", which the three EndObject
  // calls below close again. The values are written as strings.
  w.BeginObject().Key("message").BeginObject().Key("token").String(message.token).Key("data").BeginObject();
  for (const auto& [key, value] : message.data) w.Key(key).String(value);
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

}  // namespace

// Checks the credentials before any request is made, so that a bad file fails here rather than on
// the first send. An empty token_uri is accepted because MessagingOptionsFromEnvironment has a
// default for it.
util::Result<ServiceAccount> ParseServiceAccount(std::string_view json) {
  auto invalid = [](const std::string& what) { return util::Error("invalid credentials: " + what); };
  auto parsed = util::ParseJsonText(json);
  if (!parsed) return invalid(parsed.error().Message());
  if (!parsed->is_object()) return invalid("not a JSON object");
  std::string type;
  ServiceAccount account;
  util::JsonObjectReader reader(*parsed);
  reader.Field("type", type)
      .Field("project_id", account.project_id)
      .Field("client_email", account.client_email)
      .Field("private_key", account.private_key_pem)
      .Field("token_uri", account.token_uri);
  if (util::Status read = reader.Finish(); !read) return invalid(read.error().Message());
  if (type != "service_account") return invalid("type is not \"service_account\"");
  if (account.project_id.empty()) return invalid("project_id is missing");
  if (account.client_email.empty()) return invalid("client_email is missing");
  if (account.private_key_pem.empty()) return invalid("private_key is missing");
  // The key is parsed only to check it and is then dropped; SignJwtAssertion reads it again from
  // the PEM text.
  if (!ReadRsaKey(account.private_key_pem)) return invalid("private_key is not an RSA private key in PEM form");
  return account;
}

util::Result<std::string> SignJwtAssertion(const ServiceAccount& account, std::string_view audience,
                                           util::TimePoint now) {
  // JWT times are whole seconds since the Unix epoch.
  const std::int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  util::JsonWriter claims;
  // The audience has to be the token endpoint's own URL. The assertion is valid for an hour:
  // issued at 1000, it expires at 4600.
  claims.BeginObject()
      .Field("iss", account.client_email)
      .Field("scope", kMessagingScope)
      .Field("aud", audience)
      .Field("iat", issued)
      .Field("exp", issued + 3600)
      .EndObject();
  // The signature covers exactly these bytes, so the same string is returned in front of it below.
  const std::string signing_input = Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(claims.Text());

  KeyPtr key = ReadRsaKey(account.private_key_pem);
  if (!key) return util::Error("invalid credentials: private_key is not an RSA private key in PEM form");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // With a null output buffer the first EVP_DigestSign only reports the room needed, which is 256
  // bytes for a 2048-bit key.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return util::Error("cannot sign the token request");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return util::Error("cannot sign the token request");
  }
  // The second call stores the real length, which may be less than the room reserved.
  signature.resize(length);
  return signing_input + "." + Base64Url(signature);
}

// Writes either "messageId" or "error", never both.
void WriteJson(util::JsonWriter& w, const SendResponse& r) {
  w.BeginObject().Field("success", r.success);
  if (r.success) {
    w.Field("messageId", r.message_id);
  } else {
    w.Field("error", r.error);
  }
  w.EndObject();
}

MessagingOptions MessagingOptionsFromEnvironment(const ServiceAccount& account) {
  MessagingOptions options;
  // FCM_TOKEN_URL comes first, then the credentials' token_uri, then the built-in default.
  options.token_url = util::GetEnvOr("FCM_TOKEN_URL", account.token_uri.empty() ? kDefaultTokenUrl : account.token_uri);
  // Trailing slashes are stripped below because SendOne appends a path that starts with one.
  options.send_url = util::GetEnvOr("FCM_SEND_URL", kDefaultSendUrl);
  while (!options.send_url.empty() && options.send_url.back() == '/') options.send_url.pop_back();
  return options;
}

MessagingClient::MessagingClient(ServiceAccount account, MessagingOptions options,
                                 std::shared_ptr<http::HttpClient> client)
    : account_(std::move(account)), options_(std::move(options)), client_(std::move(client)) {}

// Returns a copy made under the lock, so the kind and the reason belong together.
TokenEndpointState MessagingClient::TokenState() const {
  std::lock_guard lock(token_mutex_);
  return token_state_;
}

void MessagingClient::NoteTokenState(TokenEndpointState::Kind kind, std::string reason) {
  // The transport's errors name the request ("POST \"<url>\": connect: ..."): only the part
  // after it is kept, and not much of what an endpoint wrote.
  constexpr std::size_t kMostReasonBytes = 200;
  // For 'POST "u": connect: refused' this finds the closing quote and erases through the space
  // after the colon, leaving "connect: refused". A reason without that prefix stays whole.
  if (std::size_t quote = reason.find("\": "); reason.starts_with("POST \"") && quote != std::string::npos) {
    reason.erase(0, quote + 3);
  }
  if (reason.size() > kMostReasonBytes) reason.resize(kMostReasonBytes);
  std::lock_guard lock(token_mutex_);
  token_state_.kind = kind;
  token_state_.reason = std::move(reason);
  // Nothing here clears the flag again, so later failures can be told from an endpoint that never
  // answered.
  if (kind == TokenEndpointState::Kind::Ok) token_state_.reached_before = true;
}

// Wraps RequestAccessToken to record how it went; a token from the cache counts as Ok as well. An
// error that is neither of the kinds below, such as a failed signature, leaves the recorded state
// as it was.
asio::awaitable<util::Result<std::string>> MessagingClient::AccessToken() {
  auto answer = co_await RequestAccessToken();
  if (answer) {
    NoteTokenState(TokenEndpointState::Kind::Ok, "");
  } else if (answer.error().IsNetwork()) {
    NoteTokenState(TokenEndpointState::Kind::Unreachable, answer.error().Message());
  } else if (answer.error().Message().starts_with("token endpoint refused")) {
    // Recognized by the start of the message that RequestAccessToken builds, so the two texts must
    // change together. The endpoint's own words are not kept.
    NoteTokenState(TokenEndpointState::Kind::Refused, "refused");
  }
  co_return answer;
}

asio::awaitable<util::Result<std::string>> MessagingClient::RequestAccessToken() {
  {
    // The inner scope releases the lock before the request: a coroutine may resume on another
    // thread, which must not unlock this mutex. Two callers can therefore both find the token
    // stale and each fetch one; the later result stays.
    std::lock_guard lock(token_mutex_);
    // The steady clock is not moved by changes to the system time. A token valid for 3600 seconds
    // is reused for just under 3540.
    if (!access_token_.empty() && std::chrono::steady_clock::now() + kTokenRenewalMargin < token_expiry_) {
      co_return access_token_;
    }
  }
  auto assertion = SignJwtAssertion(account_, options_.token_url, std::chrono::system_clock::now());
  if (!assertion) co_return assertion.error();
  // Taken before sending, so the time the answer takes makes the computed expiry early rather than
  // late.
  const auto requested = std::chrono::steady_clock::now();
  // The assertion holds only Base64 URL characters and dots, so it needs no escaping in the form
  // body; the grant type is written already escaped.
  http::ClientRequest request{
      .method = "POST",
      .url = options_.token_url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion,
  };
  auto response = co_await http::SendWithin(*client_, std::move(request), options_.call_limit);
  if (!response) co_return response.error();
  auto refused = [&] {
    return util::Error("token endpoint refused the credentials: " + DescribeErrorAnswer(*response));
  };
  // A failing, overloaded or slow endpoint (or a gateway in front of it) has not looked at the
  // credentials: 408 Request Timeout, 425 Too Early, 429 Too Many Requests and every 5xx.
  const int status = response->status;
  // The network kind makes AccessToken record Unreachable: 503 lands here, while 401 goes on to be
  // recorded as Refused.
  if (status == 408 || status == 425 || status == 429 || status >= 500) {
    co_return util::Error::Network("token endpoint is unavailable: " + DescribeErrorAnswer(*response));
  }
  if (response->status < 200 || response->status > 299) co_return refused();
  auto parsed = util::ParseJsonText(response->body);
  if (!parsed || !parsed->is_object()) co_return refused();
  std::string token;
  std::int64_t expires_in = 0;
  // A success status without a usable token is treated as a refusal.
  if (!util::JsonObjectReader(*parsed).Field("access_token", token).Field("expires_in", expires_in).Finish() ||
      token.empty()) {
    co_return refused();
  }
  std::lock_guard lock(token_mutex_);
  access_token_ = token;
  // With a lifetime of 60 seconds or less the token serves this call but fails the margin test on
  // the next, which fetches a new one.
  token_expiry_ = requested + std::chrono::seconds(expires_in);
  co_return token;
}

// Reports failures in the returned entry instead of as an error, so one message cannot stop the
// others. Both references must stay valid until it finishes.
asio::awaitable<SendResponse> MessagingClient::SendOne(const Message& message, const std::string& access_token) {
  http::ClientRequest request{
      .method = "POST",
      .url = options_.send_url + "/v1/projects/" + account_.project_id + "/messages:send",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + access_token}},
      .body = MessageJson(message),
  };
  auto response = co_await http::SendWithin(*client_, std::move(request), options_.call_limit);
  SendResponse outcome;
  if (!response) {
    outcome.error = response.error().Message();
    co_return outcome;
  }
  if (response->status < 200 || response->status > 299) {
    outcome.error = DescribeErrorAnswer(*response);
    co_return outcome;
  }
  auto parsed = util::ParseJsonText(response->body);
  // A 2xx answer whose "name" cannot be read counts as failed, for example as "200: unreadable
  // answer".
  if (!parsed || !util::JsonObjectReader(*parsed).Field("name", outcome.message_id).Finish()) {
    outcome.error = std::to_string(response->status) + ": unreadable answer";
    co_return outcome;
  }
  outcome.success = true;
  co_return outcome;
}

asio::awaitable<util::Result<BatchResponse>> MessagingClient::SendEach(std::vector<Message> messages) {
  // Besides refusing a pointless call, this keeps the upper bound of the clamp below at 1 or more.
  if (messages.empty()) co_return util::Error("messages must not be nil or empty");
  if (messages.size() > kMaxBatchSize) {
    co_return util::Error("messages must not contain more than " + std::to_string(kMaxBatchSize) + " elements");
  }
  // One token serves the whole batch; without it no message is sent.
  auto access_token = co_await AccessToken();
  if (!access_token) co_return access_token.error();

  // A few workers take the next message in turn until none is left.
  struct Batch {
    std::vector<Message> messages;
    std::vector<SendResponse> responses;
    // Workers may run on different threads; the atomic increment gives each index to just one of
    // them.
    std::atomic<std::size_t> next{0};
  };
  auto batch = std::make_shared<Batch>();
  batch->messages = std::move(messages);
  // Sized before any worker starts, so each writes its own element without a lock and the vector
  // never reallocates under them. The index ties a response to its message.
  batch->responses.resize(batch->messages.size());
  // Between one worker and one per message: a concurrency of 8 with 3 messages gives 3, and 0
  // gives 1.
  const std::size_t workers = std::clamp<std::size_t>(options_.concurrency, 1, batch->messages.size());
  auto executor = co_await asio::this_coro::executor;
  // The full count is set before the first worker starts, so Wait cannot return early.
  util::WaitGroup done(executor, static_cast<int>(workers));
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker holds its own reference to the batch and copy of the token. It also uses this
    // object, which must stay alive until Wait returns. The completion handler calls Done even if
    // a worker ends with an exception, as a missing call would leave Wait waiting forever.
    asio::co_spawn(
        executor,
        [this, batch, done, token = *access_token]() -> asio::awaitable<void> {
          // With 3 messages and 2 workers the indexes 0, 1 and 2 are sent, and drawing 3 and 4
          // ends the two loops.
          for (std::size_t n = batch->next++; n < batch->messages.size(); n = batch->next++) {
            batch->responses[n] = co_await SendOne(batch->messages[n], token);
          }
        },
        [done](std::exception_ptr) mutable { done.Done(); });
  }
  co_await done.Wait();

  BatchResponse answer;
  // Moving the responses out is possible only after Wait, when no worker writes to them any more.
  answer.responses = std::move(batch->responses);
  // Every entry adds to exactly one of the counts, so together they equal the number of messages.
  for (const SendResponse& r : answer.responses) (r.success ? answer.success_count : answer.failure_count)++;
  co_return answer;
}

}  // namespace orlane::pavilo
