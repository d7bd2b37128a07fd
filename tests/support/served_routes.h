#pragma once
// A fixture for routes behind the real HTTP server over a real database: the test mounts its
// handlers under /api/management (JSON content type, as the router does) in SetUp and then calls
// Serve(); the event loop runs on a thread of its own until the test ends.

#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "api/common/context.h"
#include "http/router.h"
#include "support/http_test_server.h"
#include "support/test_database.h"

namespace orlane::testing {

class ServedRoutesTest : public DatabaseTest {
 protected:
  void TearDown() override {
    http_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }

  // The services the handlers are made with.
  api::common::Services Services() {
    return api::common::Services{io_.get_executor(), pool_, nullptr, nullptr, nullptr, nullptr};
  }
  // The router below /api/management, made once.
  http::Router& Management() {
    if (management_ == nullptr) {
      management_ = &router_.Mount("/api/management");
      management_->Use(api::common::ContentTypeJson());
    }
    return *management_;
  }
  // Starts the loop and the HTTP server over the routes mounted so far.
  void Serve() {
    work_.emplace(boost::asio::make_work_guard(io_));
    io_.restart();
    loop_ = std::thread([this] { io_.run(); });
    http_ = std::make_unique<test::TestHttpServer>(router_);
  }

  test::HttpAnswer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return test::Fetch(http_->Port(), method, target, {}, body);
  }

  http::Router router_;
  std::unique_ptr<test::TestHttpServer> http_;

 private:
  http::Router* management_ = nullptr;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread loop_;
};

}  // namespace orlane::testing
