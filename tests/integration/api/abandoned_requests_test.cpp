// Requests of a database-backed route abandoned by their clients at every point of their work:
// the pool must come out whole.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/ui/server.h"
#include "database/pg/pool.h"
#include "http/request.h"
#include "http/response.h"
#include "integration/database/store_fixture.h"
#include "support/pool_checks.h"
#include "support/response_writers.h"

namespace orlane::api::ui {
namespace {

namespace asio = boost::asio;

class AbandonedRequestsTest : public database::StoreTest {};

TEST_F(AbandonedRequestsTest, ServerListAbandonedAtEveryStepLeavesThePoolWhole) {
  for (int i = 0; i < 3; ++i) AddServer("machine-" + std::to_string(i));

  // Three requests at once on a pool of one or two connections, so that some wait for a slot;
  // the server cancels a handler whose client went away, here after `step` turns of the loop.
  for (int size : {1, 2}) {
    for (int step = 0; step < 40; ++step) {
      auto pool = database::pg::Pool::Create(io_.get_executor(), {db_.ConnectionString(), size});
      ASSERT_TRUE(pool);
      common::Services services{io_.get_executor(), *pool, nullptr, nullptr, nullptr, nullptr};
      http::Handler handler = getServerList(services);
      struct Call {
        http::Request request{"GET", "/api/management/server", {}, ""};
        test::RecordingWriter writer;
        asio::cancellation_signal client_gone;
      };
      std::vector<std::unique_ptr<Call>> calls;
      int ended = 0;
      for (int c = 0; c < 3; ++c) {
        Call& call = *calls.emplace_back(std::make_unique<Call>());
        asio::co_spawn(io_, handler(call.request, call.writer),
                       asio::bind_cancellation_slot(call.client_gone.slot(), [&](std::exception_ptr) { ++ended; }));
      }
      io_.restart();
      for (int s = 0; s < step && ended < 3; ++s) io_.run_one_for(std::chrono::seconds(2));
      for (auto& call : calls) call->client_gone.emit(asio::cancellation_type::terminal);
      io_.run_for(std::chrono::seconds(5));
      EXPECT_EQ(ended, 3);
      testing::ExpectPoolWhole(io_, **pool);
      if (HasFailure()) {
        ADD_FAILURE() << "pool of " << size << ", requests abandoned at step " << step;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace orlane::api::ui
