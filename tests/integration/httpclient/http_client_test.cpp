/*
 * Exercises the outbound HTTP client against local peers: a recording sink, peers that stall, and
 * TLS servers with freshly issued certificates. The fixture turns the coroutine interface into a
 * blocking call by spawning the request on its own io_context and running that until no work is
 * left. The tests draw a line between three outcomes: an answer with whatever status, a request
 * refused before any traffic, and a transport failure marked as a network error. The HTTPS tests
 * reuse the same helpers after adding a test authority to the trusted ones.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "http/client.h"
#include "support/http_sink.h"
#include "support/scoped_env.h"
#include "support/stalling_peers.h"
#include "support/test_pki.h"

namespace orlane::http {
namespace {

using test::HttpSink;
using test::SinkOptions;
using test::SinkRequest;
using test::SinkResponse;
using test::TestCa;

class HttpClientTest : public ::testing::Test {
 protected:
  // Blocks until the request is done. Once run() has used up its work the io_context counts as
  // stopped, and a further run() would return at once, so restart() is needed for a second call in
  // the same test.
  util::Result<ClientResponse> Send(HttpClient& client, ClientRequest request) {
    std::optional<util::Result<ClientResponse>> result;
    Spawn(client, std::move(request), result);
    io_.restart();
    io_.run();
    return std::move(*result);
  }
  // Only queues the work; nothing happens until io_ runs. The client and result are held by
  // reference and must outlive that run.
  void Spawn(HttpClient& client, ClientRequest request, std::optional<util::Result<ClientResponse>>& result) {
    asio::co_spawn(io_, SendInto(client, std::move(request), result), asio::detached);
  }
  // The request is taken by value so that it lives in the coroutine frame, since the caller's copy
  // may be gone by the time the coroutine resumes. The optional stays empty until the answer or
  // error is in.
  static asio::awaitable<void> SendInto(HttpClient& client, ClientRequest request,
                                        std::optional<util::Result<ClientResponse>>& result) {
    result.emplace(co_await client.Send(std::move(request)));
  }
  // Uses a client with default options for this one call. It may be a local because the inner Send
  // does not return before the work is finished.
  util::Result<ClientResponse> Send(ClientRequest request) {
    HttpClient client(io_.get_executor());
    return Send(client, std::move(request));
  }

  asio::io_context io_;
};

TEST_F(HttpClientTest, SendsRequestAndReadsAnswer) {
  HttpSink sink;
  sink.SetResponder([](const SinkRequest&) {
    return SinkResponse{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "created"};
  });
  ClientRequest request{.method = "POST",
                        .url = sink.Url("/v1/things?name=a%20b&x=1"),
                        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                        .body = R"({"a":1})"};
  util::Result<ClientResponse> response = Send(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  // The name is looked up in lower case although the sink sent "X-Reply", because header names
  // ignore case.
  EXPECT_EQ(response->Header("x-reply"), "yes");
  EXPECT_EQ(response->body, "created");

  std::vector<SinkRequest> received = sink.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  // The target must arrive exactly as written: %20 is neither decoded nor encoded a second time.
  EXPECT_EQ(received[0].target, "/v1/things?name=a%20b&x=1");
  // Host carries the port because it is not the default one for the scheme.
  EXPECT_EQ(received[0].Header("Host"), "127.0.0.1:" + std::to_string(sink.Port()));
  EXPECT_EQ(received[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer t");
  // The client adds this length itself; {"a":1} has 7 bytes.
  EXPECT_EQ(received[0].Header("Content-Length"), "7");
  EXPECT_EQ(received[0].body, R"({"a":1})");
}

// Success of the Result means that an answer was read, whatever its status. Callers have to check
// the status themselves.
TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  HttpSink sink;
  sink.SetResponder([](const SinkRequest&) { return SinkResponse{.status = 503, .headers = {}, .body = "down"}; });
  util::Result<ClientResponse> response = Send(ClientRequest{.url = sink.Url()});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "down");
  EXPECT_EQ(sink.Requests().at(0).target, "/");
}

TEST_F(HttpClientTest, HeadAnswerHasNoBodyToWaitFor) {
  HttpSink sink;
  sink.SetResponder([](const SinkRequest&) { return SinkResponse{.status = 200, .headers = {}, .body = "12345"}; });
  util::Result<ClientResponse> response = Send(ClientRequest{.method = "HEAD", .url = sink.Url()});
  ASSERT_TRUE(response) << response.error().Message();
  // The header announces five bytes that never follow a HEAD. A client that waited for them would
  // end in an error instead of an empty body.
  EXPECT_EQ(response->Header("Content-Length"), "5");
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(sink.Requests().at(0).method, "HEAD");
}

TEST_F(HttpClientTest, ReachesIpv6Literal) {
  std::unique_ptr<HttpSink> sink;
  // The sink's constructor throws where the machine has no IPv6 loopback, and the test is then
  // skipped, not failed.
  try {
    sink = std::make_unique<HttpSink>(SinkOptions{.tls = std::nullopt, .ipv6 = true});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  util::Result<ClientResponse> response = Send(ClientRequest{.url = sink->Url("/six")});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  // The brackets around the address belong in Host; without them the port could not be told from
  // the address.
  EXPECT_EQ(sink->Requests().at(0).Header("Host"), "[::1]:" + std::to_string(sink->Port()));
}

TEST_F(HttpClientTest, RejectsUnusableRequestsWithoutNetworkFlag) {
  struct Case {
    ClientRequest request;
    std::string expected;
  };
  // Each case has to fail before a connection is tried. The last one would smuggle a second header
  // line into the request if the line break were let through.
  std::vector<Case> cases = {
      {{.url = "not a url"}, "invalid URL"},
      {{.url = "ftp://example.com/file"}, "unsupported protocol scheme \"ftp\""},
      {{.url = "http:///path"}, "no host in request URL"},
      {{.method = "BREW", .url = "http://127.0.0.1:1/"}, "invalid method"},
      {{.url = "http://127.0.0.1:1/", .headers = {{"X-Bad", "a\r\nInjected: 1"}}}, "invalid header field"},
  };
  for (const Case& c : cases) {
    util::Result<ClientResponse> response = Send(c.request);
    ASSERT_FALSE(response) << c.request.url;
    EXPECT_NE(response.error().Message().find(c.expected), std::string::npos) << response.error().Message();
    // Separates a request that can never work from a transport failure, for callers that treat the
    // two differently.
    EXPECT_FALSE(response.error().IsNetwork()) << c.request.url;
  }
}

TEST_F(HttpClientTest, TransportFailuresAreNetworkErrors) {
  // A port that was just free: nothing listens there.
  unsigned short closed_port;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, before the client connects.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  util::Result<ClientResponse> refused =
      Send(ClientRequest{.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNetwork());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // method is GET because the request names none.
  EXPECT_EQ(refused.error().Message().rfind("GET \"http://127.0.0.1:", 0), 0u) << refused.error().Message();

  // The .invalid domain is reserved and never resolves, so this fails in name lookup and not in
  // connecting.
  util::Result<ClientResponse> unresolved = Send(ClientRequest{.url = "http://no-such-host.invalid/"});
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().IsNetwork());
}

TEST_F(HttpClientTest, BodyOverLimitFails) {
  HttpSink sink;
  sink.SetResponder(
      [](const SinkRequest&) { return SinkResponse{.status = 200, .headers = {}, .body = std::string(2048, 'x')}; });
  // The answer is 2048 bytes, twice the limit. It must be reported as an error, not cut down to
  // 1024 bytes.
  HttpClient client(io_.get_executor(), HttpClientOptions{.body_limit = 1024});
  util::Result<ClientResponse> response = Send(client, ClientRequest{.url = sink.Url()});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().IsNetwork());
  EXPECT_NE(response.error().Message().find("response body too large"), std::string::npos);
}

TEST_F(HttpClientTest, ServesManyConcurrentCallsFromOneClient) {
  HttpSink sink;
  sink.SetResponder([](const SinkRequest& r) { return SinkResponse{.status = 200, .headers = {}, .body = r.body}; });
  HttpClient client(io_.get_executor());
  // Sized up front because each coroutine keeps a reference to its element, which a growing vector
  // would invalidate.
  std::vector<std::optional<util::Result<ClientResponse>>> results(20);
  for (int i = 0; i < 20; ++i) {
    Spawn(client, ClientRequest{.method = "POST", .url = sink.Url(), .body = std::to_string(i)}, results[i]);
  }
  // All twenty requests are queued before this single run, so they overlap. Each body carries its
  // own index and is echoed, which would reveal answers handed to the wrong call.
  io_.run();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(results[i].has_value());
    const util::Result<ClientResponse>& response = *results[i];
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->body, std::to_string(i));
  }
}

TEST_F(HttpClientTest, PeersThatDoNotAcceptOrAnswerFailWithinTheLimits) {
  using namespace std::chrono_literals;
  test::UnacceptingPeer unaccepting;
  test::SilentPeer silent;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
  const std::vector<std::string> answer = {head, "01", "23", "45", "67", "89"};
  // The pauses lie on either side of the 250 ms silence limit. Pieces 100 ms apart take longer
  // than 250 ms in total and still succeed, so the limit applies to each gap and not to the whole
  // answer; a gap of 600 ms breaks it.
  test::DribblingPeer steady("\r\n\r\n", answer, 100ms);
  test::DribblingPeer stalling("\r\n\r\n", answer, 600ms);
  auto local = [](std::uint16_t port, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
  };
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> error;  // the end of the error text; none: an answer
  };
  // The suffix names the phase that ran out of time. The silent peer appears twice: over http the
  // wait for the answer fails, over https the handshake does, as the connection itself is accepted
  // in both.
  const std::vector<Case> cases = {
      {"never accepts", local(unaccepting.Port()), ": connect: i/o timeout"},
      {"accepts and says nothing", local(silent.Port()), ": read response: i/o timeout"},
      {"no TLS handshake", local(silent.Port(), "https"), ": tls handshake: i/o timeout"},
      {"answers slowly but steadily", local(steady.Port()), std::nullopt},
      {"pauses too long in the body", local(stalling.Port()), ": read response: i/o timeout"},
  };
  HttpClient client(io_.get_executor(), HttpClientOptions{.connect_timeout = 300ms, .silence_timeout = 250ms});
  for (const Case& c : cases) {
    util::Result<ClientResponse> response = Send(client, ClientRequest{.url = c.url});
    if (!c.error) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().Message();
      EXPECT_EQ(response->body, "0123456789") << c.name;
      continue;
    }
    ASSERT_FALSE(response) << c.name;
    const std::string& message = response.error().Message();
    EXPECT_EQ(message, "GET \"" + c.url + "\"" + *c.error) << c.name;
    EXPECT_TRUE(response.error().IsNetwork()) << c.name;
  }
}

TEST(HttpClientOptionsTest, LimitsComeFromTheEnvironment) {
  using namespace std::chrono_literals;
  {
    // nullopt stands for a variable that is not set, so the defaults apply whatever the
    // surrounding environment holds.
    test::ScopedEnv env{{"OUTBOUND_CONNECT_TIMEOUT", std::nullopt}, {"OUTBOUND_SILENCE_TIMEOUT", std::nullopt}};
    auto defaults = HttpClientOptionsFromEnvironment();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->connect_timeout, 10s);
    EXPECT_EQ(defaults->silence_timeout, 30s);
  }
  {
    test::ScopedEnv env{{"OUTBOUND_CONNECT_TIMEOUT", "4"}, {"OUTBOUND_SILENCE_TIMEOUT", "90"}};
    auto set = HttpClientOptionsFromEnvironment();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->connect_timeout, 4s);
    EXPECT_EQ(set->silence_timeout, 90s);
  }
  {
    // One bad value fails the whole read even though the other is valid, and the message names the
    // variable and repeats its text.
    test::ScopedEnv env{{"OUTBOUND_CONNECT_TIMEOUT", "10"}, {"OUTBOUND_SILENCE_TIMEOUT", "-1"}};
    auto bad = HttpClientOptionsFromEnvironment();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid OUTBOUND_SILENCE_TIMEOUT: -1");
  }
}

// Makes ca_ trusted before each test body runs, and so before the Send helper creates its client.
class HttpsClientTest : public HttpClientTest {
 protected:
  void SetUp() override { ca_.Trust(); }
  TestCa ca_;
};

TEST_F(HttpsClientTest, VerifiesPeerByNameAndAddress) {
  // The certificate lists a name and an address, since the client checks whichever form the URL
  // uses.
  HttpSink sink(SinkOptions{.tls = ca_.IssueServer({"localhost", "127.0.0.1"})});
  sink.SetResponder([](const SinkRequest&) { return SinkResponse{.status = 200, .headers = {}, .body = "secure"}; });
  for (std::string host : {"127.0.0.1", "localhost"}) {
    util::Result<ClientResponse> response =
        Send(ClientRequest{.url = "https://" + host + ":" + std::to_string(sink.Port()) + "/x"});
    ASSERT_TRUE(response) << host << ": " << response.error().Message();
    EXPECT_EQ(response->body, "secure");
  }
}

TEST_F(HttpsClientTest, RefusesPeersThatCannotBeVerified) {
  // A second authority that is never trusted. Its certificate has the right names, so only the
  // issuer can be the reason for refusal.
  TestCa stranger;
  struct Case {
    std::string name;
    test::KeyAndCertificate identity;
    std::string host;
  };
  // Each case breaks one thing only: the issuer, the host name or the address. The last two are
  // signed by the trusted authority.
  std::vector<Case> cases = {
      {"untrusted issuer", stranger.IssueServer({"localhost", "127.0.0.1"}), "127.0.0.1"},
      {"other host name", ca_.IssueServer({"other.example"}), "localhost"},
      {"other address", ca_.IssueServer({"127.0.0.2"}), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    HttpSink sink(SinkOptions{.tls = c.identity});
    util::Result<ClientResponse> response =
        Send(ClientRequest{.url = "https://" + c.host + ":" + std::to_string(sink.Port()) + "/"});
    ASSERT_FALSE(response) << c.name;
    EXPECT_TRUE(response.error().IsNetwork()) << c.name;
    EXPECT_NE(response.error().Message().find("certificate"), std::string::npos)
        << c.name << ": " << response.error().Message();
    // No request may have reached the server, since headers such as Authorization must not go to a
    // peer whose identity is unproven.
    EXPECT_TRUE(sink.Requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace orlane::http
