/*
 * Places the credentials parser, HTTP client and messaging client between a test database and a
 * fake push service, so derived tests can call notifier_ and inspect what push_ received. SetUp
 * enrols the server but pairs no phone, so a test that expects messages has to call Pair first.
 */
#pragma once
// A migrated database, the push fake and a Notifier that sends to it, with one enrolled server.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "database/pg/pool.h"
#include "http/client.h"
#include "integration/database/store_fixture.h"
#include "pavilo/notify.h"
#include "support/test_peers.h"

namespace orlane::pavilo {

class PushTest : public database::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::ifstream file(push_.CredentialsFile());
    std::stringstream content;
    content << file.rdbuf();
    auto account = ParseServiceAccount(content.str());
    ASSERT_TRUE(account) << account.error().Message();
    // The token address is copied here, before account is moved into the client below.
    MessagingOptions options{.token_url = account->token_uri, .send_url = push_.Url()};
    http_ = std::make_shared<http::HttpClient>(io_.get_executor());
    notifier_ = std::make_shared<Notifier>(
        pool_, std::make_shared<MessagingClient>(std::move(*account), std::move(options), http_));
    server_ = AddServer("m-1", {.hostname = "web-1"});
  }

  // Stores paired app tokens.
  void Pair(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens)
      Sql("insert into pavilo_token (token, device_name) values ('" + token + "', 'phone')");
  }

  // Declared first, so it is destroyed after the clients that send to it.
  test::PushFake push_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<Notifier> notifier_;
  database::Server server_;
};

}  // namespace orlane::pavilo
