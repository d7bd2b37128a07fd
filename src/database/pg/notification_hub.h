#pragma once
// PostgreSQL notifications for any number of waiters over one database connection. Built once at
// start-up and handed down; safe to use from every thread and coroutine at once.
//
// The hub opens a connection of its own (outside the pool's slots) on the first subscription,
// LISTENs on every channel that someone waits on and hands each notification to every
// subscription of its channel. When the last subscription of a channel goes away, the hub
// UNLISTENs it. LISTENs and UNLISTENs that pile up while the connection is busy go out together
// in one round trip.
//
// When the connection breaks (the database restarted, the backend was terminated) or a round of
// LISTEN/UNLISTEN fails, every subscription fails with that error, since notifications may have
// been missed meanwhile, and the connection is closed; the next Subscribe opens a new one.
// Nothing retries on its own, so a database that is down costs at most one connection attempt
// per Subscribe, never a busy loop.
//
//   auto subscription = co_await hub->Subscribe(channel);
//   ... tell the other side that it may notify ...
//   auto note = co_await subscription->Wait();   // cancel the coroutine to stop waiting

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database/pg/connection.h"
#include "util/result.h"

namespace orlane::database::pg {

class NotificationHub;
struct Subscriber;

// One waiter's place on a channel. Move-only; destroying it unsubscribes. Use from one
// coroutine at a time.
class Subscription {
 public:
  Subscription(std::shared_ptr<NotificationHub> hub, std::shared_ptr<Subscriber> subscriber);
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // The next notification of the channel, in the order they were sent; those that arrived since
  // the last Wait are kept for it. Cancelling the awaiting coroutine ends the wait with "context
  // canceled" (the subscription stays usable). Fails with the connection's error once the
  // connection broke, and with "database notifications are closed" after Close(); every later
  // Wait fails the same way.
  asio::awaitable<util::Result<Notification>> Wait();

 private:
  void Unsubscribe();

  std::shared_ptr<NotificationHub> hub_;
  std::shared_ptr<Subscriber> subscriber_;
};

class NotificationHub final : public std::enable_shared_from_this<NotificationHub> {
 public:
  // conninfo as libpq takes it (a postgres:// URL or key=value pairs); nothing connects yet.
  static std::shared_ptr<NotificationHub> Create(asio::any_io_executor executor, std::string conninfo);
  ~NotificationHub();

  // Subscribes to channel and returns once the database has acknowledged the LISTEN, so that
  // every notification sent after it returned reaches the subscription. Errors: "invalid channel
  // name" (empty, or longer than the 63 bytes PostgreSQL keeps), the connection's ("failed to
  // connect to database: ...", or a failed LISTEN), "database notifications are closed", and
  // "context canceled" when the awaiting coroutine was cancelled.
  asio::awaitable<util::Result<Subscription>> Subscribe(std::string channel);

  // Fails every subscription and pending Subscribe, refuses new ones and closes the connection.
  // Safe from any thread; the connection is closed on the hub's strand shortly after.
  void Close();

 private:
  friend class Subscription;
  struct Channel {
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool listened = false;  // the database has acknowledged LISTEN, and no UNLISTEN was sent since
  };
  NotificationHub(asio::any_io_executor executor, std::string conninfo);

  // Everything below runs on strand_.
  asio::awaitable<util::Status> Enrol(std::shared_ptr<Subscriber> subscriber);
  asio::awaitable<util::Result<Notification>> Next(std::shared_ptr<Subscriber> subscriber);
  void Remove(const std::shared_ptr<Subscriber>& subscriber);
  // The coroutine that owns the connection: runs pending LISTEN/UNLISTEN commands, otherwise
  // waits for a notification or a wake-up. Ends when the connection is gone and nobody waits.
  asio::awaitable<void> Run();
  asio::awaitable<util::Status> RunPendingCommands();
  asio::awaitable<util::Status> AwaitNotificationOrWakeUp();
  void Deliver(const Notification& note);
  // Records what the database now does for channel and settles the channel: marks it for a
  // command while its subscribers and its LISTEN disagree, lets its subscribers in once it is
  // listened, forgets it when nobody waits and it is not listened.
  void Settle(const std::string& name, bool listened);
  void MarkPending(const std::string& name);
  void FailSubscribers(const Channel& channel, const std::shared_ptr<const util::Error>& error);
  void FailAll(const util::Error& error);
  void WakeUp();

  asio::strand<asio::any_io_executor> strand_;
  std::string conninfo_;
  std::atomic<bool> closed_{false};  // set at once by Close(); the rest of closing runs on strand_
  std::unique_ptr<Connection> connection_;
  std::map<std::string, Channel, std::less<>> channels_;
  std::set<std::string, std::less<>> pending_;  // channels whose subscribers and LISTEN disagree
  bool running_ = false;                        // Run() is on its way
  bool waiting_ = false;                        // Run() waits for a notification; wake_ ends that
  asio::cancellation_signal wake_;
};

}  // namespace orlane::database::pg
