#pragma once
// The pending-updates mail: an HTML mail listing a server's packages with an update, sent over
// SMTP with mandatory STARTTLS and AUTH PLAIN.
//
// Settings, read on every send: MAILER_SERVER (SMTP host), MAILER_PORT (decimal; 25 when it is
// not a number, a number outside 1-65535 fails), MAILER_USER, MAILER_PASSWORD, MAILER_FROM and
// MAILER_TO (one address each), and PUBLIC_URL, the web interface's address used in the
// mail's link (default: http://localhost:<port of LISTEN_ADDRESS>, or http://<host>:<port> when
// LISTEN_ADDRESS names a host).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/packages.h"
#include "database/servers.h"
#include "util/result.h"

namespace orlane::mailer {

namespace asio = boost::asio;

// Owns the few threads on which the blocking SMTP sessions run. Built once at start-up and
// shared; safe from many coroutines at once. The destructor waits for sessions in flight.
class Mailer {
 public:
  explicit Mailer(std::size_t threads = 2);
  ~Mailer();
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  asio::thread_pool& Workers() { return workers_; }

 private:
  asio::thread_pool workers_;
};

// MAILER_PORT as the mail is sent to: 25 when the text is not a whole number (also when empty);
// a number outside 1-65535 fails with "invalid port <text>".
util::Result<std::uint16_t> SmtpPort(std::string_view text);

// The mail's HTML body: the embedded template tmpl/updates rendered with the server's host name
// and machine id, one table row per package (name, installed version or empty, new version) in
// the order given, and the link <public url>/packages/overview?server=<machine id>&selected=updates
// (the package page with that server's updates marked; the machine id percent-encoded). Every
// value is HTML-escaped. Fails with the template engine's error.
util::Result<std::string> RenderUpdatesBody(const database::Server& server,
                                            const std::vector<database::Package>& updates, std::string_view public_url);

// The PUBLIC_URL setting with its default (see above), without a trailing "/".
std::string PublicUrl();

// Sends the mail "Pending updates for server <host name>" to MAILER_TO. While MAILER_SERVER is
// unset or empty it succeeds at once, sending and logging nothing. The session runs on the
// mailer's threads and is awaited. Writes through the plain line log: "Failed to compile
// template: %s", "Failed to create client: %s" (port out of range), "Error: %s" (the
// session failed: no STARTTLS offered, TLS, authentication, sender or recipient refused or
// missing) or "Email sent successfully!". Every failure is returned; nothing is retried.
asio::awaitable<util::Status> NotifyPackageStatus(Mailer& mailer, const database::Server& server,
                                                  const std::vector<database::Package>& updates);

}  // namespace orlane::mailer
