#pragma once
// The project's own loopback peers, started by a test: the development identity provider
// (tools/idp, HTTPS with a throw-away CA) and the relay service fake (tools/relay-fake).
// Both run as child processes on free loopback ports and end with the object.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace orlane::test {

class TestIdentityProvider {
 public:
  static constexpr const char* kServerClientId = "orlane-server";
  static constexpr const char* kServerClientSecret = "orlane: secret & more";
  static constexpr const char* kFrontendClientId = "orlane-web";

  // Starts the provider with a fresh CA in a temporary folder and waits until it listens.
  // Points SSL_CERT_FILE of this process at the CA, so HTTP clients created afterwards trust it.
  // Throws std::runtime_error when it does not come up.
  TestIdentityProvider();
  ~TestIdentityProvider();

  const std::string& Domain() const { return domain_; }  // "localhost:PORT"
  const std::string& Issuer() const { return issuer_; }
  const std::string& CaFile() const { return ca_file_; }

  static constexpr const char* kReaderClientId = "orlane-reader";
  static constexpr const char* kReaderClientSecret = "orlane-reader: secret";
  // The claim and the value that make a token's user an operator (tools/idp); the server's
  // client's tokens carry it, the reader client's do not.
  static constexpr const char* kOperatorClaim = "realm_access.roles";
  static constexpr const char* kOperatorValue = "orlane-operator";

  // A fresh, active access token (client credentials grant of the server's client).
  std::string AccessToken();
  // The same of the reader client: active, but without the operator role.
  std::string ReaderAccessToken();

  // Ends the provider process; later introspection calls fail to connect.
  void Stop();

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string domain_;
  std::string issuer_;
  std::string ca_file_;
};

class RelayFake {
 public:
  static constexpr const char* kToken = "relay-token";

  // Starts the fake with its default state (relay server 1 with clients 1 and 2).
  RelayFake();

  const std::string& Url() const { return url_; }  // "http://127.0.0.1:PORT", no trailing slash

  // Replaces the fake's state: {"servers":[{"id":1,"clients":[...]}],"failures":{"/path":500}}.
  void SetState(const std::string& json);
  // Every request target the fake's API received, in order.
  std::vector<std::string> Requests();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

// The Cloud Messaging fake (tools/push-fake): a token endpoint and the send API, with a fresh
// service account whose credentials file it writes. Ends with the object.
class PushFake {
 public:
  struct Received {
    std::string token;
    std::map<std::string, std::string> data;
  };

  PushFake();
  ~PushFake();

  const std::string& Url() const { return url_; }  // "http://127.0.0.1:PORT"
  const std::string& CredentialsFile() const { return credentials_; }
  // GOOGLE_APPLICATION_CREDENTIALS and FCM_SEND_URL for a server that sends here.
  std::map<std::string, std::string> Environment() const;

  // Messages to these tokens are refused with 404 NOT_FOUND; with refuse_credentials every
  // token request is refused.
  void SetState(const std::vector<std::string>& refused_tokens, bool refuse_credentials = false);
  // Every accepted message, in order; Clear() forgets them and the request counters.
  std::vector<Received> Messages();
  // Waits (up to TimeLimit(20 s)) until at least `count` messages have arrived; returns all so far.
  std::vector<Received> WaitForMessages(std::size_t count);
  int TokenRequests();
  int SendRequests();
  void Clear();

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::string credentials_;
};

// The SMTP sink (tools/smtp-sink): STARTTLS with a certificate of a fresh development CA, AUTH
// PLAIN as kUser / kPassword. Ends with the object.
class SmtpSink {
 public:
  static constexpr const char* kUser = "mailer";
  static constexpr const char* kPassword = "mail: secret";

  struct Mail {
    std::string from;
    std::vector<std::string> to;
    std::string user;
    bool secure = false;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string html;
  };

  // start_tls false: the sink offers no STARTTLS.
  explicit SmtpSink(bool start_tls = true);
  ~SmtpSink();

  int Port() const { return port_; }
  const std::string& CaFile() const { return ca_file_; }
  // MAILER_* pointing here (From orlane@example.com, To ops@example.com) and SSL_CERT_FILE.
  std::map<std::string, std::string> Environment() const;
  std::vector<Mail> Mails();

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string control_url_;
  std::string ca_file_;
};

// Sends one HTTP request with the project's client on a private event loop and returns the
// status and body; throws std::runtime_error on a transport failure.
struct SimpleResponse {
  int status = 0;
  std::string body;
  std::string content_type;
};
SimpleResponse SendHttp(const std::string& method, const std::string& url,
                        std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

}  // namespace orlane::test
