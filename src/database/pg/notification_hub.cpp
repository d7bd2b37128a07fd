#include "database/pg/notification_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace orlane::database::pg {

// One subscription's state; touched only on the hub's strand.
struct Subscriber {
  Subscriber(const asio::any_io_executor& strand, std::string channel_name)
      : channel(std::move(channel_name)), bell(strand, asio::steady_timer::time_point::max()) {}

  std::string channel;
  bool admitted = false;                       // its channel's LISTEN has been acknowledged
  std::vector<Notification> notes;             // arrived, not yet taken by Wait
  std::shared_ptr<const util::Error> failure;  // set once the connection broke or the hub closed
  asio::steady_timer bell;                     // cancelled to wake whoever waits on this subscriber
};

namespace {

// PostgreSQL keeps identifiers of at most 63 bytes and cuts longer ones short.
constexpr std::size_t kMaxChannelBytes = 63;

const util::Error& ErrCanceled() {
  static const util::Error canceled("context canceled");
  return canceled;
}

const util::Error& ErrClosed() {
  static const util::Error closed("database notifications are closed");
  return closed;
}

void Ring(Subscriber& subscriber) { subscriber.bell.cancel(); }

// Waits on the subscriber's bell until ready() holds or the awaiting coroutine is cancelled.
// Cancellation is looked at before every wait: an operation started after it would never end.
template <class Ready>
asio::awaitable<void> WaitUntil(Subscriber& subscriber, Ready ready) {
  while (!ready()) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    subscriber.bell.expires_at(asio::steady_timer::time_point::max());
    co_await subscriber.bell.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// co_spawn hands a default value to the awaiting side when the work ends with an exception (which
// it rethrows there), so what it spawns must have one.
template <class T>
asio::awaitable<std::optional<T>> Optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

}  // namespace

Subscription::Subscription(std::shared_ptr<NotificationHub> hub, std::shared_ptr<Subscriber> subscriber)
    : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Unsubscribe();
    hub_ = std::move(other.hub_);
    subscriber_ = std::move(other.subscriber_);
  }
  return *this;
}

Subscription::~Subscription() { Unsubscribe(); }

void Subscription::Unsubscribe() {
  if (!hub_) return;
  auto& strand = hub_->strand_;
  asio::post(strand, [hub = std::move(hub_), subscriber = std::move(subscriber_)] { hub->Remove(subscriber); });
}

asio::awaitable<util::Result<Notification>> Subscription::Wait() {
  auto next = asio::co_spawn(hub_->strand_, Optional(hub_->Next(subscriber_)), asio::use_awaitable);
  co_return *co_await std::move(next);
}

NotificationHub::NotificationHub(asio::any_io_executor executor, std::string conninfo)
    : strand_(asio::make_strand(executor)), conninfo_(std::move(conninfo)) {}

NotificationHub::~NotificationHub() = default;

std::shared_ptr<NotificationHub> NotificationHub::Create(asio::any_io_executor executor, std::string conninfo) {
  return std::shared_ptr<NotificationHub>(new NotificationHub(std::move(executor), std::move(conninfo)));
}

asio::awaitable<util::Result<Subscription>> NotificationHub::Subscribe(std::string channel) {
  if (channel.empty() || channel.size() > kMaxChannelBytes || channel.find('\0') != std::string::npos) {
    co_return util::Error("invalid channel name");
  }
  auto subscriber = std::make_shared<Subscriber>(strand_, std::move(channel));
  auto enrol = asio::co_spawn(strand_, Enrol(subscriber), asio::use_awaitable);
  if (util::Status enrolled = co_await std::move(enrol); !enrolled) co_return enrolled.error();
  co_return Subscription(shared_from_this(), std::move(subscriber));
}

void NotificationHub::Close() {
  closed_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->FailAll(ErrClosed());
    self->WakeUp();
  });
}

asio::awaitable<util::Status> NotificationHub::Enrol(std::shared_ptr<Subscriber> subscriber) {
  if (closed_) co_return ErrClosed();
  Channel& channel = channels_[subscriber->channel];
  channel.subscribers.push_back(subscriber);
  if (channel.listened) {
    subscriber->admitted = true;
    co_return util::Status();
  }
  MarkPending(subscriber->channel);
  co_await WaitUntil(*subscriber, [&] { return subscriber->admitted || subscriber->failure; });
  if (subscriber->failure) co_return *subscriber->failure;
  if (subscriber->admitted) co_return util::Status();
  Remove(subscriber);
  co_return ErrCanceled();
}

asio::awaitable<util::Result<Notification>> NotificationHub::Next(std::shared_ptr<Subscriber> subscriber) {
  co_await WaitUntil(*subscriber, [&] { return !subscriber->notes.empty() || subscriber->failure; });
  if (!subscriber->notes.empty()) {
    Notification note = std::move(subscriber->notes.front());
    subscriber->notes.erase(subscriber->notes.begin());
    co_return note;
  }
  if (subscriber->failure) co_return *subscriber->failure;
  co_return ErrCanceled();
}

void NotificationHub::Remove(const std::shared_ptr<Subscriber>& subscriber) {
  auto found = channels_.find(subscriber->channel);
  if (found == channels_.end()) return;  // failed earlier: already gone
  auto& subscribers = found->second.subscribers;
  auto at = std::find(subscribers.begin(), subscribers.end(), subscriber);
  if (at == subscribers.end()) return;
  subscribers.erase(at);
  if (subscribers.empty()) Settle(subscriber->channel, found->second.listened);
}

void NotificationHub::Settle(const std::string& name, bool listened) {
  auto found = channels_.find(name);
  if (found == channels_.end()) {
    if (!listened) return;
    // Everyone left while the LISTEN was on its way: it still has to be undone.
    found = channels_.try_emplace(name).first;
  }
  Channel& channel = found->second;
  channel.listened = listened;
  if (channel.subscribers.empty() && !listened) {
    channels_.erase(found);
    pending_.erase(name);
    return;
  }
  if (listened) {
    for (const auto& subscriber : channel.subscribers) {
      if (subscriber->admitted) continue;
      subscriber->admitted = true;
      Ring(*subscriber);
    }
  }
  if (channel.subscribers.empty() == listened) MarkPending(name);
}

void NotificationHub::MarkPending(const std::string& name) {
  pending_.insert(name);
  if (running_) {
    WakeUp();
    return;
  }
  running_ = true;
  asio::co_spawn(strand_, Run(), [self = shared_from_this()](std::exception_ptr failure) {
    if (!failure) return;
    // Run() ended half-way: nobody drives the connection any more, so nobody may wait on it.
    self->running_ = false;
    self->waiting_ = false;
    self->connection_.reset();
    self->FailAll(util::Error("database notifications failed"));
  });
}

void NotificationHub::WakeUp() {
  if (waiting_) wake_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> NotificationHub::Run() {
  while (!closed_) {
    if (!connection_) {
      if (channels_.empty()) break;  // the next Subscribe connects again
      auto opened = co_await Connection::Open(strand_, conninfo_);
      if (!opened) {
        FailAll(opened.error());
        continue;
      }
      connection_ = std::move(*opened);
    }
    util::Status status;
    if (pending_.empty()) {
      status = co_await AwaitNotificationOrWakeUp();
    } else {
      status = co_await RunPendingCommands();
    }
    if (!status) {
      connection_.reset();
      FailAll(status.error());
    }
  }
  connection_.reset();
  running_ = false;
}

asio::awaitable<util::Status> NotificationHub::RunPendingCommands() {
  std::string script;
  std::vector<std::pair<std::string, bool>> commands;  // channel, and whether it is to be listened
  for (const std::string& name : std::exchange(pending_, {})) {
    auto found = channels_.find(name);
    if (found == channels_.end()) continue;
    const bool listen = !found->second.subscribers.empty();
    if (listen == found->second.listened) continue;
    auto quoted = connection_->QuoteIdentifier(name);
    if (!quoted) {
      // Only a LISTEN can get here: an UNLISTEN's name was quoted once before.
      FailSubscribers(found->second, std::make_shared<const util::Error>(quoted.error()));
      channels_.erase(found);
      continue;
    }
    script += (listen ? "listen " : "unlisten ") + *quoted + ";";
    commands.emplace_back(name, listen);
    // Whoever subscribes from now on waits for a LISTEN that comes after this UNLISTEN.
    if (!listen) found->second.listened = false;
  }
  if (commands.empty()) co_return util::Status();
  // One round trip for the lot; the statements commit together, so either all took effect or none.
  if (util::Status done = co_await connection_->Execute(script); !done) co_return done;
  if (closed_) co_return util::Status();
  for (const auto& [name, listened] : commands) Settle(name, listened);
  co_return util::Status();
}

asio::awaitable<util::Status> NotificationHub::AwaitNotificationOrWakeUp() {
  waiting_ = true;
  auto wait = asio::co_spawn(strand_, Optional(connection_->WaitForNotification()),
                             asio::bind_cancellation_slot(wake_.slot(), asio::use_awaitable));
  util::Result<Notification> note = *co_await std::move(wait);
  waiting_ = false;
  wake_.slot().clear();
  if (note) {
    Deliver(*note);
    co_return util::Status();
  }
  // A wake-up ends the wait without touching the connection; anything else broke it.
  if (connection_->IsBroken()) co_return note.error();
  co_return util::Status();
}

void NotificationHub::Deliver(const Notification& note) {
  auto found = channels_.find(note.channel);
  if (found == channels_.end()) return;
  for (const auto& subscriber : found->second.subscribers) {
    subscriber->notes.push_back(note);
    Ring(*subscriber);
  }
}

void NotificationHub::FailSubscribers(const Channel& channel, const std::shared_ptr<const util::Error>& error) {
  for (const auto& subscriber : channel.subscribers) {
    subscriber->failure = error;
    Ring(*subscriber);
  }
}

void NotificationHub::FailAll(const util::Error& error) {
  auto shared = std::make_shared<const util::Error>(error);
  for (const auto& [name, channel] : channels_) FailSubscribers(channel, shared);
  channels_.clear();
  pending_.clear();
}

}  // namespace orlane::database::pg
