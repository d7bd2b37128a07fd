// The OpenID Connect token check against a scripted HTTPS peer (exact requests, failure
// answers) and against the development identity provider (real tokens).

#include "auth/oidc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "auth/token_check.h"
#include "http/client.h"
#include "support/http_sink.h"
#include "support/run_sync.h"
#include "support/stalling_peers.h"
#include "support/test_peers.h"
#include "support/test_pki.h"
#include "support/time_limits.h"
#include "util/base64.h"

namespace orlane::auth {
namespace {

using test::SinkRequest;
using test::SinkResponse;

// An HTTPS peer on 127.0.0.1 that serves a discovery document naming itself.
class ScriptedProvider : public ::testing::Test {
 protected:
  // The order matters: the sink's port is known once it is made, domain_ is built from that port,
  // and Discovery builds its URLs from domain_. The default answer is an active token whose exp
  // lies far ahead.
  void SetUp() override {
    ca_.Trust();
    sink_ = std::make_unique<test::HttpSink>(test::SinkOptions{.tls = ca_.IssueServer({"127.0.0.1"})});
    domain_ = "127.0.0.1:" + std::to_string(sink_->Port());
    Answer(SinkResponse{200, {}, R"({"active":true,"sub":"operator","exp":4102444800})"});
  }

  // The issuer and both endpoints point at the sink itself, so discovery and introspection
  // requests end up in the same recorded list.
  std::string Discovery() const {
    return R"({"issuer":"https://)" + domain_ + R"(","token_endpoint":"https://)" + domain_ +
           R"(/token","introspection_endpoint":"https://)" + domain_ + R"(/introspect"})";
  }

  // The answer of the introspection endpoint; discovery always succeeds.
  void Answer(SinkResponse introspection) {
    // The answer is captured by value because the responder is called long after Answer has
    // returned. Discovery stays available whatever the answer, so a test can change the
    // introspection result without breaking the setup.
    sink_->SetResponder([this, introspection](const SinkRequest& r) {
      if (r.target == "/.well-known/openid-configuration") return SinkResponse{200, {}, Discovery()};
      return introspection;
    });
  }

  // A ttl of zero, the default, means that no answer is reused. The id holds a space and the
  // secret holds ':', '&', '=' and '+', characters that form encoding has to change.
  OidcSettings Settings(std::chrono::seconds ttl = std::chrono::seconds(0)) const {
    return OidcSettings{domain_, "server client", "s3cret:&=+", ttl};
  }

  // Runs discovery and then `body` with the introspector on one event loop.
  template <class R>
  R WithIntrospector(OidcSettings settings, std::function<boost::asio::awaitable<R>(TokenIntrospector&)> body) {
    // The client and the introspector live in this coroutine's frame. Awaiting the body here,
    // instead of handing its awaitable out, keeps both alive until it has finished.
    return test::RunSyncWith([&](auto executor) -> boost::asio::awaitable<R> {
      http::HttpClient client(executor);
      auto introspector = co_await TokenIntrospector::Discover(client, settings);
      // R has no place for a discovery error, so it is thrown; tests that expect one use
      // DiscoverOnly.
      if (!introspector) throw std::runtime_error(introspector.error().Message());
      co_return co_await body(**introspector);
    });
  }

  test::TestCa ca_;
  std::unique_ptr<test::HttpSink> sink_;
  std::string domain_;
};

// Runs discovery alone and returns its error as a value, so that a test can look at the message or
// the kind of failure. The introspector itself is dropped.
util::Status DiscoverOnly(const OidcSettings& settings) {
  return test::RunSyncWith([&](auto executor) -> boost::asio::awaitable<util::Status> {
    http::HttpClient client(executor);
    auto introspector = co_await TokenIntrospector::Discover(client, settings);
    if (!introspector) co_return introspector.error();
    co_return util::Status{};
  });
}

TEST_F(ScriptedProvider, DiscoveryFailsWithoutUsableDocument) {
  struct Case {
    SinkResponse answer;
    std::string error_part;
  } cases[] = {
      {{200, {}, R"({"token_endpoint":"https://x/token"})"}, "names no introspection endpoint"},
      {{200, {}, R"({"introspection_endpoint":"https://x/i"})"}, "names no token endpoint"},
      {{200, {}, "[]"}, "not a JSON object"},
      {{200, {}, "<html>"}, "OpenID Connect discovery at https://"},
      {{500, {}, ""}, "500 Internal Server Error"},
      {{404, {}, ""}, "404 Not Found"},
  };
  for (const auto& c : cases) {
    // Replaces the whole responder instead of calling Answer, so the discovery request itself gets
    // the case's answer. The reference to c holds because every request of the case is over before
    // the next turn of the loop.
    sink_->SetResponder([&](const SinkRequest&) { return c.answer; });
    auto status = DiscoverOnly(Settings());
    ASSERT_FALSE(status) << c.error_part;
    EXPECT_NE(status.error().Message().find(c.error_part), std::string::npos) << status.error().Message();
  }
}

TEST(Discovery, FailsWhenTheIssuerIsUnreachable) {
  // Relies on nothing listening on port 1 of the loopback address: the connection itself fails,
  // which must be told apart from an unusable answer.
  auto status = DiscoverOnly(OidcSettings{"127.0.0.1:1", "id", "secret", {}});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().IsNetwork());
}

TEST_F(ScriptedProvider, IntrospectionPostsTheTokenWithFormEncodedBasicCredentials) {
  // The token holds a space, '&' and '=', which would split or alter the form body if they were
  // sent as they are.
  auto answer = WithIntrospector<util::Result<Introspection>>(
      Settings(), [](TokenIntrospector& i) { return i.Introspect("to ken&="); });
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(answer->active);
  EXPECT_EQ(answer->subject, "operator");
  EXPECT_EQ(answer->expires_at, 4102444800);

  auto requests = sink_->Requests();
  // Discovery comes first, so the introspection is the second request.
  ASSERT_EQ(requests.size(), 2u);
  const SinkRequest& introspection = requests[1];
  EXPECT_EQ(introspection.method, "POST");
  EXPECT_EQ(introspection.target, "/introspect");
  // The id and the secret are form-encoded before they are joined and put into Base64: "server
  // client" becomes "server+client" and "s3cret:&=+" becomes "s3cret%3A%26%3D%2B". The only bare
  // colon left is the one that separates the two.
  EXPECT_EQ(introspection.Header("Authorization"), "Basic " + util::Base64Encode("server+client:s3cret%3A%26%3D%2B"));
  EXPECT_EQ(introspection.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(introspection.body, "token=to+ken%26%3D&token_type_hint=access_token");
}

TEST_F(ScriptedProvider, RefusalsFollowTheProvidersAnswer) {
  struct Case {
    std::string header;
    SinkResponse answer;
    // The status given to the caller, which differs from the provider's: a 500 or 503 from the
    // provider becomes 403, while its 401 and an unreadable body become 401. The first three cases
    // leave the answer empty because the header alone decides them.
    int status;
    std::string text;
  } cases[] = {
      {"", {}, 401, "missing or malformed token"},
      {"Bearer ", {}, 401, "missing or malformed token"},
      {"Token abc", {}, 401, "missing or malformed token"},
      {"Bearer abc", {200, {}, R"({"active":false})"}, 401, "unauthorized"},
      {"Bearer abc", {500, {}, "oops"}, 403, "token introspection failed: 500 Internal Server Error"},
      {"Bearer abc", {503, {}, ""}, 403, "token introspection failed: 503 Service Unavailable"},
      {"Bearer abc", {401, {}, ""}, 401, "token introspection failed: 401 Unauthorized"},
      {"Bearer abc", {200, {}, "not json"}, 401, "token introspection failed: "},
      // Active, but expired long ago: the provider's word on "active" alone is not enough.
      {"Bearer abc", {200, {}, R"({"active":true,"sub":"operator","exp":1000000000})"}, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto verdict = WithIntrospector<std::variant<Introspection, Refusal>>(
        Settings(), [&](TokenIntrospector& i) { return CheckBearerToken(i, c.header); });
    ASSERT_TRUE(std::holds_alternative<Refusal>(verdict)) << c.header;
    const auto& refusal = std::get<Refusal>(verdict);
    EXPECT_EQ(refusal.status, c.status) << c.text;
    // Only the beginning is compared, since the text for an unreadable body goes on with details
    // of the parse failure.
    EXPECT_TRUE(refusal.text.starts_with(c.text)) << refusal.text;
  }
}

TEST_F(ScriptedProvider, CachedAnswersSpareTheProvider) {
  // With 30 seconds to live, three checks of one token cost one introspection; with zero, each
  // check costs one.
  for (auto [ttl, expected_introspections] : {std::pair{30, 1u}, std::pair{0, 3u}}) {
    // The sink keeps its requests across both passes, so only the difference counts.
    auto before = sink_->Requests().size();
    WithIntrospector<bool>(Settings(std::chrono::seconds(ttl)),
                           [](TokenIntrospector& i) -> boost::asio::awaitable<bool> {
                             for (int n = 0; n < 3; ++n) {
                               auto verdict = co_await CheckBearerToken(i, "Bearer same-token");
                               EXPECT_TRUE(std::holds_alternative<Introspection>(verdict));
                             }
                             co_return true;
                           });
    // Each pass runs discovery anew, which adds one: 1 + 1 = 2 requests with the cache and 1 + 3 =
    // 4 without it.
    EXPECT_EQ(sink_->Requests().size() - before, 1u + expected_introspections) << "ttl " << ttl;
  }
}

TEST_F(ScriptedProvider, IntrospectionsBeyondTheLimitAreRefusedAtOnceWhileCachedTokensPass) {
  OidcSettings settings = Settings(std::chrono::seconds(60));
  // With a single place, one waiting introspection is enough to reach the limit.
  settings.max_concurrent_introspections = 1;
  using Verdict = std::variant<Introspection, Refusal>;
  WithIntrospector<bool>(settings, [&](TokenIntrospector& i) -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;

    // Puts this token into the cache while the provider still answers at once; its 60 seconds
    // outlast the test's later steps.
    EXPECT_TRUE(std::holds_alternative<Introspection>(co_await CheckBearerToken(i, "Bearer cached")));
    // The provider now holds every answer back for a while; one introspection waits for it.
    Answer(
        SinkResponse{200, {}, R"({"active":true,"sub":"operator","exp":4102444800})", std::chrono::milliseconds(1500)});
    std::optional<Verdict> held;
    // Runs beside this coroutine on the same executor. It writes to held and uses the introspector
    // by reference, so this frame must not end before it does; the wait for held below sees to
    // that.
    boost::asio::co_spawn(
        executor, [&]() -> boost::asio::awaitable<void> { held = co_await CheckBearerToken(i, "Bearer held"); },
        boost::asio::detached);
    // Discovery, "cached" and "held" make three. Once the third has reached the provider, the only
    // place is surely taken; checking "other" earlier could let it take the place first.
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return sink_->Requests().size() == 3; }));

    // Refused with 503 instead of queueing behind the held one.
    Verdict busy = co_await CheckBearerToken(i, "Bearer other");
    EXPECT_TRUE(std::holds_alternative<Refusal>(busy));
    if (auto* refusal = std::get_if<Refusal>(&busy)) {
      EXPECT_EQ(refusal->status, 503);
      EXPECT_EQ(refusal->text, kTooManyIntrospections);
    }
    // A cached answer needs no place, so it passes while the limit is reached.
    EXPECT_TRUE(std::holds_alternative<Introspection>(co_await CheckBearerToken(i, "Bearer cached")));

    // Besides freeing the place, this shows that the held check still ends well after others were
    // refused or passed.
    EXPECT_TRUE(co_await test::AsyncWaitUntil([&] { return held.has_value(); }));
    EXPECT_TRUE(held && std::holds_alternative<Introspection>(*held));
    // Its place is free again.
    EXPECT_TRUE(std::holds_alternative<Introspection>(co_await CheckBearerToken(i, "Bearer other")));
    co_return true;
  });
  // Discovery, "cached", "held" and the second "other": the refused one never reached the provider.
  EXPECT_EQ(sink_->Requests().size(), 4u);
}

TEST(IntrospectionFailures, AreBoundedInTimeAndDoNotNameTheProvider) {
  // Answers {"active":true} one byte every 150 ms: 2 s in all, longer than the 1 s allowed.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"};
  // One piece for each of the 15 characters, matching the Content-Length above. Bytes keep
  // arriving all the time, so only a limit on the whole exchange ends it, not one on silence.
  for (char c : std::string(R"({"active":true})")) pieces.emplace_back(1, c);
  test::DribblingPeer dribbling("access_token", pieces, std::chrono::milliseconds(150));
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    // Binding to port 0 makes the system pick a free port. The acceptor closes at the end of this
    // block, leaving a port number on which connections are refused.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  struct Case {
    unsigned short port;
    std::string text;
  } cases[] = {
      {dribbling.Port(), "token introspection failed: no answer within 1 s"},
      {closed, "token introspection failed: connect: "},
  };
  for (const Case& c : cases) {
    OidcSettings settings{"127.0.0.1", "id", "secret", {}};
    // Kept short so that the dribbling answer overruns it; the expected text "within 1 s" follows
    // from this value.
    settings.introspection_timeout = std::chrono::seconds(1);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(c.port) + "/introspect";
    auto verdict =
        test::RunSyncWith([&](auto executor) -> boost::asio::awaitable<std::variant<Introspection, Refusal>> {
          http::HttpClient client(executor);
          // Built directly, without discovery, because neither peer serves a discovery document.
          // The endpoint can then be plain HTTP on a port of the case's choice.
          TokenIntrospector introspector(client, settings, "https://127.0.0.1", endpoint);
          co_return co_await CheckBearerToken(introspector, "Bearer abc");
        });
    ASSERT_TRUE(std::holds_alternative<Refusal>(verdict)) << c.text;
    const Refusal& refusal = std::get<Refusal>(verdict);
    // No complete answer gives 401, unlike the 403 for a provider that answers with a 5xx status.
    EXPECT_EQ(refusal.status, 401) << refusal.text;
    EXPECT_TRUE(refusal.text.starts_with(c.text)) << refusal.text;
    // The caller sees the reason for the failure but neither the address nor the port of the
    // provider.
    EXPECT_EQ(refusal.text.find("127.0.0.1"), std::string::npos) << refusal.text;
    EXPECT_EQ(refusal.text.find(std::to_string(c.port)), std::string::npos) << refusal.text;
  }
}

TEST(DevelopmentProvider, AcceptsItsOwnTokensAndRefusesOthersAndFailsWhenDown) {
  test::TestIdentityProvider idp;
  std::string token = idp.AccessToken();
  // The empty last value is a ttl of zero, so no verdict is kept. The check after Stop depends on
  // it: a cached answer would let the same token pass.
  OidcSettings settings{
      idp.Domain(), test::TestIdentityProvider::kServerClientId, test::TestIdentityProvider::kServerClientSecret, {}};

  test::RunSyncWith([&](auto executor) -> boost::asio::awaitable<bool> {
    http::HttpClient client(executor);
    auto introspector = co_await TokenIntrospector::Discover(client, settings);
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the
    // failure is recorded by hand and followed by co_return.
    if (!introspector) {
      ADD_FAILURE() << introspector.error().Message();
      co_return false;
    }
    auto good = co_await CheckBearerToken(**introspector, "Bearer " + token);
    EXPECT_TRUE(std::holds_alternative<Introspection>(good));
    if (auto* i = std::get_if<Introspection>(&good)) {
      EXPECT_EQ(i->client_id, "orlane-server");
    }

    auto bad = co_await CheckBearerToken(**introspector, "Bearer not-a-token");
    EXPECT_TRUE(std::holds_alternative<Refusal>(bad));
    if (auto* r = std::get_if<Refusal>(&bad)) {
      EXPECT_EQ(r->text, "unauthorized");
    }

    // The token was accepted above, so the refusal that follows comes from the provider being gone
    // and not from the token.
    idp.Stop();
    auto down = co_await CheckBearerToken(**introspector, "Bearer " + token);
    EXPECT_TRUE(std::holds_alternative<Refusal>(down));
    if (auto* r = std::get_if<Refusal>(&down)) {
      EXPECT_EQ(r->status, 401);
      EXPECT_TRUE(r->text.starts_with("token introspection failed: ")) << r->text;
      EXPECT_EQ(r->text.find(idp.Domain()), std::string::npos) << "the provider's address is not shown: " << r->text;
    }
    co_return true;
  });
}

}  // namespace
}  // namespace orlane::auth
