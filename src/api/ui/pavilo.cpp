#include "api/ui/pavilo.h"

#include <atomic>
#include <memory>

#include "database/pavilo.h"
#include "database/pg/pool.h"
#include "http/sse.h"
#include "logging/log.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

namespace {

// A failure before the stream started: logged, and answered with the error body.
asio::awaitable<void> Refuse(http::ResponseWriter& w, const char* message, const util::Error& error) {
  logging::Error(message, {{"error", error}});
  w.Headers().Set("Content-Type", "application/json");
  co_await common::SendError(w, 500, message, error);
}

// One place among the open pairing streams, given back when it goes away.
class StreamPlace {
 public:
  explicit StreamPlace(std::shared_ptr<std::atomic<int>> open)
      : open_(std::move(open)), openBefore_(open_->fetch_add(1)) {}
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;
  ~StreamPlace() { --*open_; }
  // How many streams were open when this one came.
  int OpenBefore() const { return openBefore_; }

 private:
  std::shared_ptr<std::atomic<int>> open_;
  int openBefore_;
};

}  // namespace

http::Handler generateAuthenticationUrl(common::Services services) {
  // Each waiting stream holds a pooled connection for as long as the browser shows the code.
  // They may hold at most half the pool: the rest serves every other request, above all the
  // activation that ends a pairing, which could otherwise wait for a connection for good.
  const int maxOpen = services.pool->Size() / 2;
  auto open = std::make_shared<std::atomic<int>>(0);
  return [services, maxOpen, open](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const StreamPlace place(open);
    if (place.OpenBefore() >= maxOpen) {
      co_await Refuse(w, "Failed to listen orlane_pavilo_registration",
                      util::Error("too many pairing streams are open (at most " + std::to_string(maxOpen) +
                                  ", half the database pool)"));
      co_return;
    }
    auto token = co_await database::CreatePaviloToken(*services.pool);
    if (!token) {
      co_await Refuse(w, "Failed to create authentication url", token.error());
      co_return;
    }
    std::string address = "https://" + std::string(req.Header("Host")) + "/api/pavilo/login?token=" + *token;

    // Taken and subscribed before the address is shown, so that no activation can be missed.
    auto listener = co_await services.pool->Listen(database::PairingChannel(*token));
    if (!listener) {
      co_await Refuse(w, "Failed to listen orlane_pavilo_registration", listener.error());
      co_return;
    }
    http::SetEventStreamHeaders(w);
    if (!co_await http::SendEvent(w, address)) {
      logging::Error("Failed to send authentication url", {{"error", "client is gone"}});
      co_return;
    }
    // The server cancels this wait when the browser goes away.
    auto paired = co_await listener->Wait();
    if (!paired) {
      if (!req.ClientGone()) logging::Error("Failed to wait for orlane_pavilo_registration", {{"error", paired.error()}});
      co_return;
    }
    if (!co_await http::SendEvent(w, paired->payload)) {
      logging::Error("Failed to send authentication url", {{"error", "client is gone"}});
    }
  };
}

}  // namespace orlane::api::ui
