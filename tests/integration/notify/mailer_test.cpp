/*
 * Drives the mailer from its settings to the delivered mail: environment variables point it at a
 * test SMTP peer, a fixed update list is sent, and the tests compare the received mail, the
 * returned status and the captured log. MailEnv installs the settings and Send runs the coroutine
 * to its end, so a MailEnv has to stay alive around Send. Other tests check the port and URL
 * settings alone, and compare the embedded template with its source.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mailer/notify.h"
#include "support/log_capture.h"
#include "support/run_sync.h"
#include "support/scoped_env.h"
#include "support/test_peers.h"

namespace orlane::mailer {
namespace {

// The space, # and & in the id would break a raw query string, and the tag and & in the host name
// would alter the HTML if inserted unescaped.
database::Server Server() {
  database::Server server;
  server.MachineId = "m-42 #&";
  server.Hostname = "web<b>&1";
  return server;
}

database::Package Package(std::string name, std::optional<std::string> installed, std::string recent) {
  database::Package p;
  p.Name = std::move(name);
  p.InstalledVersion = std::move(installed);
  p.MostRecentVersion = std::move(recent);
  p.HasUpdate = true;
  return p;
}

std::vector<database::Package> Updates() {
  return {Package("curl", "7.88.1", "7.88.2"), Package("lib<script>", std::nullopt, "2.0&1"),
          Package("zlib", "1.2", "1.3")};
}

// Sets the sink's settings (plus `extra`) for the lifetime of the object.
class MailEnv {
 public:
  MailEnv(const test::SmtpSink& sink, std::map<std::string, std::string> extra = {}) {
    auto settings = sink.Environment();
    for (auto& [name, value] : extra) settings[name] = value;
    // An empty value unsets the variable instead of setting it to an empty string, so an extra of
    // MAILER_TO with "" runs the test with no MAILER_TO at all.
    for (const auto& [name, value] : settings) env_.Set(name, value.empty() ? std::nullopt : std::optional(value));
  }

 private:
  test::ScopedEnv env_;
};

util::Status Send(Mailer& mailer) { return test::RunSync(NotifyPackageStatus(mailer, Server(), Updates())); }

TEST(MailerTest, SendsTheEscapedUpdateListOverStartTlsWithAuthPlain) {
  test::SmtpSink sink;
  MailEnv env(sink, {{"PUBLIC_URL", "https://orlane.example/"}});
  Mailer mailer;
  test::LogCapture log(logging::Level::Info);
  util::Status sent = Send(mailer);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(log.LinesContaining("msg=\"Email sent successfully!\"").size(), 1u);

  auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_TRUE(mail.secure);
  EXPECT_EQ(mail.user, test::SmtpSink::kUser);
  EXPECT_EQ(mail.from, "orlane@example.com");
  EXPECT_EQ(mail.to, std::vector<std::string>{"ops@example.com"});
  EXPECT_EQ(mail.headers.at("from"), "<orlane@example.com>");
  EXPECT_EQ(mail.headers.at("to"), "<ops@example.com>");
  // The subject is a plain text header, so the host name stays raw here, while the HTML body must
  // show it escaped.
  EXPECT_EQ(mail.headers.at("subject"), "Pending updates for server web<b>&1");
  EXPECT_EQ(mail.headers.at("content-type"), "text/html; charset=UTF-8");

  const std::string& html = mail.html;
  EXPECT_EQ(html.find("web<b>&1"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("Update notification for web&lt;b&gt;&amp;1"), std::string::npos);
  EXPECT_NE(
      html.find("For web&lt;b&gt;&amp;1 there are multiple updates available, check the table below for details."),
      std::string::npos);
  const auto curl = html.find("<td>curl</td>");
  const auto fresh = html.find("<td>lib&lt;script&gt;</td>");
  const auto zlib = html.find("<td>zlib</td>");
  // These must stop the test: npos is the largest size value, so a missing zlib row would still
  // satisfy fresh < zlib below.
  ASSERT_NE(curl, std::string::npos);
  ASSERT_NE(fresh, std::string::npos);
  ASSERT_NE(zlib, std::string::npos);
  EXPECT_TRUE(curl < fresh && fresh < zlib) << "rows follow the list";
  // An absent installed version gives an empty cell, not a missing one. The search includes the
  // line break and indentation between the cells, so it depends on the template's layout.
  EXPECT_NE(html.find("<td>lib&lt;script&gt;</td>\n            <td></td>\n            <td>2.0&amp;1</td>"),
            std::string::npos);
  // The package page of the server with its updates marked; the machine id cannot end the query value.
  EXPECT_NE(html.find("href=\"https://orlane.example/packages/overview?server=m-42%20%23%26&amp;selected=updates\""),
            std::string::npos);
  EXPECT_NE(html.find("Open updates"), std::string::npos);
}

TEST(MailerTest, FailuresAreReturnedAndLoggedAtInfo) {
  test::SmtpSink sink;
  test::SmtpSink plain(false);
  struct Case {
    const char* name;
    const test::SmtpSink& peer;
    std::map<std::string, std::string> env;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"port 0", sink, {{"MAILER_PORT", "0"}}, "msg=\"Failed to create client: invalid port 0\""},
      {"port 70000", sink, {{"MAILER_PORT", "70000"}}, "msg=\"Failed to create client: invalid port 70000\""},
      {"no STARTTLS offered", plain, {}, "msg=\"Error: "},
      {"wrong password", sink, {{"MAILER_PASSWORD", "wrong"}}, "msg=\"Error: "},
      {"no sender", sink, {{"MAILER_FROM", "not an address"}}, "msg=\"Error: no valid sender address (MAILER_FROM)\""},
      {"no recipient", sink, {{"MAILER_TO", ""}}, "msg=\"Error: no valid recipient address (MAILER_TO)\""},
  };
  // One mailer serves the whole table and is built before the first MailEnv, so the cases also
  // require that settings are read when sending, not kept from construction or from an earlier
  // case.
  Mailer mailer;
  for (const Case& c : cases) {
    MailEnv env(c.peer, c.env);
    test::LogCapture log(logging::Level::Debug);
    EXPECT_FALSE(Send(mailer)) << c.name;
    auto lines = log.LinesContaining(c.log);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("level=INFO"), std::string::npos) << c.name;
    EXPECT_EQ(lines[0].find(test::SmtpSink::kPassword), std::string::npos) << c.name;
  }
  EXPECT_TRUE(sink.Mails().empty());
  EXPECT_TRUE(plain.Mails().empty());
}

// An unset MAILER_SERVER turns mail off. That counts as success, and capturing at Debug shows that
// not even a low-level line is written.
TEST(MailerTest, WithoutAnSmtpServerNothingIsSentNorLogged) {
  test::SmtpSink sink;
  Mailer mailer;
  MailEnv env(sink, {{"MAILER_SERVER", ""}});
  test::LogCapture log(logging::Level::Debug);
  EXPECT_TRUE(Send(mailer));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  EXPECT_TRUE(sink.Mails().empty());
}

// Text that is not entirely a number falls back to port 25, so 58x gives 25 and not 58. A number
// outside 1 to 65535 is an error instead, even 99999999999999999999, which does not fit in 64 bits
// and must not be taken for plain text.
TEST(MailerTest, PortSetting) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"", 25},
      {"smtp", 25},
      {"58x", 25},
      {"587", 587},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"70000", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    auto parsed = SmtpPort(text);
    EXPECT_EQ(parsed.ok(), port.has_value()) << text;
    if (parsed && port) {
      EXPECT_EQ(*parsed, *port) << text;
    }
  }
}

TEST(MailerTest, PublicUrlDefaultsToTheListenAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "http://localhost:8090"}, {":9000", "http://localhost:9000"}, {"10.0.0.5:8080", "http://10.0.0.5:8080"}};
  for (const auto& [listen, url] : cases) {
    // PUBLIC_URL is unset explicitly, as a value from the surrounding shell would hide the
    // fallback. An address without a host, such as :9000, gets localhost; a given host is kept.
    test::ScopedEnv env{{"PUBLIC_URL", std::nullopt},
                        {"LISTEN_ADDRESS", listen.empty() ? std::nullopt : std::optional(listen)}};
    EXPECT_EQ(PublicUrl(), url) << listen;
  }
}

// The embedded HTML is the design source rendered by mjml; both are committed.
TEST(MailerTest, TemplateMatchesItsDesignSource) {
  const std::filesystem::path root = ORLANE_SOURCE_DIR;
  if (!std::filesystem::exists(root / "node_modules/mjml"))
    GTEST_SKIP() << "node_modules lacks mjml (run scripts/setup)";
  const std::string command = "node " + (root / "tools/mail-template/build.mjs").string() + " --check";
  EXPECT_EQ(std::system(command.c_str()), 0) << "src/mailer/tmpl/updates differs from a fresh render of updates.mjml";
}

}  // namespace
}  // namespace orlane::mailer
