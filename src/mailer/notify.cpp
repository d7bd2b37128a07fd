/*
 * Turns a server and its pending packages into one HTML mail and hands it to libcurl as an SMTP
 * upload. NotifyPackageStatus drives the path: it renders the template, builds headers and body,
 * reads the connection settings, then runs the blocking session on the mailer's thread pool while
 * the coroutine waits. Settings come from the environment on each call, so none is kept between
 * mails. What mails share is the pool, libcurl's one-time set-up and the outcome counters. A step
 * that fails returns its error, and the driver counts and logs it before passing it on.
 */
#include "mailer/notify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <curl/curl.h>
#include <kainjow/mustache.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "http/embedded_files.h"
#include "logging/log.h"
#include "util/base64.h"
#include "util/env.h"
#include "util/metrics.h"

namespace orlane::mailer {

namespace {

// Compared whole with the embedded file's path, so it has no "tmpl/" prefix, although the error
// text in RenderUpdatesBody shows one.
constexpr std::string_view kTemplatePath = "updates";
// Bounds the connection phase only; after that the silence limit takes over, so a long but moving
// transfer is not cut off.
constexpr long kConnectLimitSeconds = 30;
constexpr long kSilenceLimitSeconds = 60;

// Matches the path exactly and returns a view, not a copy; nullopt means that no embedded template
// has this path.
std::optional<std::string_view> EmbeddedTemplate(std::string_view path) {
  for (const auto& file : http::EmbeddedMailTemplates()) {
    if (file.path == path) return file.content;
  }
  return std::nullopt;
}

// The bare address of "user@host" or "Name <user@host>"; nullopt when it is not one address.
std::optional<std::string> ParseAddress(std::string_view text) {
  std::string_view address = text;
  // The last "<" counts, so a display name may itself contain one. For "Ops <a@b>" (9 characters,
  // open = 4) the address is the 9 - 4 - 2 = 3 characters from position 5: "a@b".
  if (auto open = text.rfind('<'); open != std::string_view::npos && text.ends_with('>')) {
    address = text.substr(open + 1, text.size() - open - 2);
  }
  // Requires exactly one "@" with at least one character on each side of it.
  const auto at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size() || address.find('@', at + 1) != address.npos)
    return std::nullopt;
  // The address is later put between angle brackets in headers and SMTP commands, where a space,
  // line break or bracket would change their meaning. The parameter is unsigned char because as a
  // negative char a byte above 0x7f would pass for a control character; such bytes are accepted.
  const bool clean = std::none_of(address.begin(), address.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' || c == ')';
  });
  if (!clean) return std::nullopt;
  return std::string(address);
}

// A header value as it stands when it is plain printable ASCII, otherwise as one RFC 2047
// encoded word (which also keeps line breaks out of the header).
std::string HeaderText(std::string_view text) {
  // Empty text counts as plain and is returned unchanged; a tab or any byte from 0x7f up forces
  // the encoded form.
  const bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  if (plain) return std::string(text);
  return "=?UTF-8?B?" + util::Base64Encode(text) + "?=";
}

// The time is taken in UTC, which is why the zone can be the fixed text "+0000". gmtime_r fills a
// local buffer, so mails built at the same time on several threads do not share one.
std::string RfcDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

// The HTML body in Base64 lines of 76 characters, so that no line exceeds SMTP's limit.
std::string Base64Lines(std::string_view bytes) {
  const std::string encoded = util::Base64Encode(bytes);
  std::string out;
  // The last line may be shorter but also ends in CRLF. 60 bytes encode to 80 characters, giving
  // lines of 76 and 4; an empty body gives no line at all.
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// The addresses stay optional so that building a mail cannot fail; SendBlocking reports a missing
// one.
struct Envelope {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string message;  // headers and body, CRLF line ends
};

// An address that is unset or does not parse only leaves its header out here. The envelope then
// still reaches SendBlocking, which refuses it before connecting.
Envelope BuildMessage(const std::string& subject, const std::string& html) {
  Envelope envelope;
  envelope.from = ParseAddress(util::GetEnv("MAILER_FROM"));
  envelope.to = ParseAddress(util::GetEnv("MAILER_TO"));
  std::string& m = envelope.message;
  m += "Date: " + RfcDate() + "\r\n";
  if (envelope.from) m += "From: <" + *envelope.from + ">\r\n";
  if (envelope.to) m += "To: <" + *envelope.to + ">\r\n";
  m += "Subject: " + HeaderText(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  // The second CRLF is the empty line that ends the header block, so this must stay the last
  // header; one added after it would become part of the body.
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(html);
  return envelope;
}

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 25;
  std::string user;
  std::string password;  // secret
};

// The port is checked before the host, so a number out of range is the error reported when both
// are wrong. User and password are passed on even when empty.
util::Result<SmtpSettings> SmtpSettingsFromEnvironment() {
  SmtpSettings settings;
  auto port = SmtpPort(util::GetEnv("MAILER_PORT"));
  if (!port) return port.error();
  settings.port = *port;
  settings.host = util::GetEnv("MAILER_SERVER");
  if (settings.host.empty()) return util::Error("no SMTP server host");
  settings.user = util::GetEnv("MAILER_USER");
  settings.password = util::GetEnv("MAILER_PASSWORD");
  return settings;
}

// A cursor over the message: the part libcurl has not yet taken. It owns nothing, so the message
// must outlive the session.
struct Upload {
  std::string_view rest;
};

// libcurl calls this repeatedly, with size * count as the room in its buffer, until it returns 0,
// which ends the mail. With room for 16384 bytes, a message of 40000 goes out as 16384, 16384 and
// 7232, then 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->rest.size());
  std::copy_n(upload->rest.data(), n, buffer);
  upload->rest.remove_prefix(n);
  return n;
}

// One blocking SMTP session: connect, STARTTLS (required), AUTH PLAIN, send.
util::Status SendBlocking(const SmtpSettings& settings, const Envelope& envelope) {
  // Both addresses are checked before a handle exists, so a mail without a sender or recipient
  // never opens a connection.
  if (!envelope.from) return util::Error("no valid sender address (MAILER_FROM)");
  if (!envelope.to) return util::Error("no valid recipient address (MAILER_TO)");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return util::Error("cannot create the SMTP session");
  // curl_slist_append copies the text, so the temporary string may go. The list itself is not
  // copied by libcurl and must live until the transfer ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
      curl_slist_append(nullptr, ("<" + *envelope.to + ">").c_str()), curl_slist_free_all);
  // A colon in the host means an IPv6 literal, which a URL needs in brackets to tell it from the
  // port: "::1" becomes "[::1]". The setting therefore holds the bare literal, and the port
  // belongs in MAILER_PORT.
  const std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  const std::string url = "smtp://" + host + ":" + std::to_string(settings.port);
  const std::string from = "<" + *envelope.from + ">";
  const std::string ca_file = util::GetEnv("SSL_CERT_FILE");
  Upload upload{envelope.message};
  // Starts empty because libcurl does not fill it for every error; the first byte is tested below
  // before it is used.
  char detail[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The session starts in plain text, and this level makes libcurl give up unless the server
  // switches to TLS. A weaker level could let the password and mail go out unencrypted. The cast
  // matters because curl_easy_setopt is variadic and reads a long.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_USERNAME, settings.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings.password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  // Makes libcurl send a mail with the data from ReadUpload; without it an SMTP transfer issues a
  // plain command instead.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Sessions run on pool threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
  // Together with the next option: a session averaging under 1 byte per second for 60 seconds is
  // aborted, which frees its pool thread.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kSilenceLimitSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  // When SSL_CERT_FILE is unset or empty, libcurl keeps its default certificate authorities.
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return {};
  // The general text for the code comes first, then the session's own detail if there is one.
  // Every failed transfer is returned as a network error, a refused login included.
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0') text += ": " + std::string(detail);
  return util::Error::Network(text);
}

// Takes both arguments by value so that the coroutine frame owns them while a pool thread reads
// them. It never suspends, so each session holds one thread to its end; with the default of two
// threads, a third mail waits.
asio::awaitable<util::Status> SendOnWorker(SmtpSettings settings, Envelope envelope) {
  co_return SendBlocking(settings, envelope);
}

std::string DefaultPublicUrl() {
  const std::string listen = util::GetEnvOr("LISTEN_ADDRESS", ":8090");
  // The last colon separates the port, which keeps IPv6 hosts whole: "[::1]:8090" splits into
  // "[::1]" and "8090", and ":8090" into an empty host and "8090". Without a colon the whole text
  // is the host and the port is 80.
  const auto colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : listen.substr(colon + 1);
  // An empty or wildcard host means "listen on every interface" and cannot be opened from a link.
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "localhost";
  return "http://" + host + ":" + port;
}

}  // namespace

Mailer::Mailer(std::size_t threads) : workers_(threads) {
  // libcurl's global set-up has to come before the first handle and must not run twice at once, so
  // all Mailer objects share this flag.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Mailer::~Mailer() { workers_.join(); }

util::Result<std::uint16_t> SmtpPort(std::string_view text) {
  // Wider than a port so that values such as -1 or 70000 parse and reach the range check.
  std::int64_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Text that is not wholly a number falls back to 25: "", "587x" and " 587" all do, while "587"
  // is used as it is. A number too long for 64 bits is not caught here and fails below.
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    return std::uint16_t{25};
  }
  if (error != std::errc() || port < 1 || port > 65535) return util::Error("invalid port " + std::string(text));
  return static_cast<std::uint16_t>(port);
}

std::string PublicUrl() {
  std::string url = util::GetEnvOr("PUBLIC_URL", DefaultPublicUrl());
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

util::Result<std::string> RenderUpdatesBody(const database::Server& server,
                                            const std::vector<database::Package>& updates,
                                            std::string_view public_url) {
  std::optional<std::string_view> text = EmbeddedTemplate(kTemplatePath);
  if (!text) return util::Error("template tmpl/updates is not built in");
  // The engine parses in the constructor and records a syntax error instead of throwing, hence the
  // check that follows.
  kainjow::mustache::mustache page{std::string(*text)};
  if (!page.is_valid()) return util::Error(page.error_message());
  kainjow::mustache::list packages;
  for (const database::Package& p : updates) {
    // These keys are the tag names the template looks up. A key without its tag leaves an empty
    // cell rather than an error, so rename both together.
    kainjow::mustache::object row{{"Name", p.Name},
                                  {"InstalledVersion", p.InstalledVersion.value_or("")},
                                  {"MostRecentVersion", p.MostRecentVersion}};
    packages.push_back(row);
  }
  kainjow::mustache::data values;
  values.set("Hostname", server.Hostname);
  // A query value: every byte but the unreserved ones escaped, so that no machine id can end it.
  values.set("MachineIdParameter", boost::urls::encode(server.MachineId, boost::urls::unreserved_chars));
  values.set("PublicUrl", std::string(public_url));
  // The template's section repeats once per entry, in list order.
  values.set("Packages", kainjow::mustache::data(packages));
  std::string html = page.render(values);
  // Checked a second time because rendering can record an error of its own.
  if (!page.is_valid()) return util::Error(page.error_message());
  return html;
}

namespace {

// The function-local static creates the family on first use, so the start-up call below works
// whatever the order of static initialization.
util::metrics::Counter& Mails(std::string_view outcome) {
  static auto& family = util::metrics::DefaultRegistry().AddCounter(
      "orlane_mails_total", "Pending-update mails, by outcome (sent, failed).", {"outcome"}, 4);
  return family.With({outcome});
}

// The family shows from the first scrape on, before any mail.
[[maybe_unused]] const bool registered = (Mails("sent"), Mails("failed"), true);

}  // namespace

// The arguments are references and must stay alive until this coroutine has finished. What crosses
// to the pool is moved by value.
asio::awaitable<util::Status> NotifyPackageStatus(Mailer& mailer, const database::Server& server,
                                                  const std::vector<database::Package>& updates) {
  // An operator who set no SMTP server does without these mails.
  if (util::GetEnv("MAILER_SERVER").empty()) co_return util::Status();
  auto html = RenderUpdatesBody(server, updates, PublicUrl());
  if (!html) {
    Mails("failed").Inc();
    ORLANE_PRINTF("Failed to compile template: %s", html.error().Message().c_str());
    co_return html.error();
  }
  // Built on the caller's executor; only the session itself moves to the pool.
  Envelope envelope = BuildMessage("Pending updates for server " + server.Hostname, *html);
  auto settings = SmtpSettingsFromEnvironment();
  if (!settings) {
    Mails("failed").Inc();
    ORLANE_PRINTF("Failed to create client: %s", settings.error().Message().c_str());
    co_return settings.error();
  }
  // The session blocks: it runs on the mailer's threads, and this coroutine resumes on its own
  // executor once it is done.
  util::Status sent = co_await asio::co_spawn(mailer.Workers(), SendOnWorker(std::move(*settings), std::move(envelope)),
                                              asio::use_awaitable);
  // Missing or malformed addresses also arrive here, since SendBlocking is what checks them.
  if (!sent) {
    Mails("failed").Inc();
    ORLANE_PRINTF("Error: %s", sent.error().Message().c_str());
    co_return sent;
  }
  Mails("sent").Inc();
  ORLANE_PRINTF("Email sent successfully!");
  co_return util::Status();
}

}  // namespace orlane::mailer
