#pragma once
// What the refresh job tests share: a fresh database, simulated agents enrolled as servers, and
// a push client that reaches nobody (no app token is stored, so every push fails at once and the
// callers log it).

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "http/client.h"
#include "pavilo/firebase.h"
#include "pavilo/notify.h"
#include "protocol/client.h"
#include "support/test_database.h"

namespace orlane::background::testing {

class RefreshTest : public orlane::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    pavilo::ServiceAccount account{"test-project", "test@example.invalid", "", ""};
    pavilo::MessagingOptions options{"http://127.0.0.1:9/token", "http://127.0.0.1:9", 4, std::chrono::seconds(2)};
    auto client = std::make_shared<pavilo::MessagingClient>(account, options,
                                                            std::make_shared<http::HttpClient>(io_.get_executor()));
    notifier_ = std::make_shared<pavilo::Notifier>(pool_, client);
  }

  // The row of an enrolled agent that no refresh has reached yet: offline, automatic updates as
  // given.
  database::Server AddAgent(const protocol::AgentEndpoint& agent, const std::string& machine_id,
                            const std::string& hostname, bool auto_update = false) {
    return AddServer(machine_id, {.agent = agent, .hostname = hostname, .online = false, .auto_update = auto_update});
  }

  // An agent address nobody listens on.
  protocol::AgentEndpoint ClosedPort(const std::string& host) {
    boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::make_address(host), 0});
    return protocol::AgentEndpoint{host, probe.local_endpoint().port(), "closed-token-" + host};
  }

  // The first column of the first row, or "" (also for NULL).
  std::string Scalar(const std::string& sql) {
    auto result = Run(pool_->Query(sql));
    if (!result) throw std::runtime_error(result.error().Message());
    return result->RowCount() > 0 ? std::string((*result)[0].Text(result->ColumnName(0))) : std::string();
  }
  int Count(const std::string& sql) { return std::stoi(Scalar(sql)); }

  std::shared_ptr<pavilo::Notifier> notifier_;
};

}  // namespace orlane::background::testing
