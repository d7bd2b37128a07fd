#include "mailer/notify.h"

#include <charconv>

namespace orlane::mailer {

Mailer::Mailer(std::size_t threads) : workers_(threads) {}

Mailer::~Mailer() { workers_.join(); }

util::Result<std::uint16_t> SmtpPort(std::string_view text) {
  std::int64_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::uint16_t{25};
  if (port < 1 || port > 65535) return util::Error("invalid port " + std::string(text));
  return static_cast<std::uint16_t>(port);
}

// Unfinished: the SMTP session and the template follow in the next change.
util::Result<std::string> RenderUpdatesBody(const database::Server&, const std::vector<database::Package>&,
                                            std::string_view) {
  return util::Error("the mail template is not built yet");
}

std::string PublicUrl() { return "http://localhost:8090"; }

asio::awaitable<util::Status> NotifyPackageStatus(Mailer&, const database::Server&,
                                                  const std::vector<database::Package>&) {
  co_return util::Error("mail is not set up yet");
}

}  // namespace orlane::mailer
