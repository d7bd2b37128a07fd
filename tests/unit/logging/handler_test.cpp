/*
 * Checks how a log record becomes text and where it goes. The formatting tests build a Record with
 * the fixed time kTime and compare the log line or the notification body, setting the time zone
 * first where the time is checked. The handler tests install a handler as the default, log through
 * Log or ORLANE_PRINTF, and look at what a Recorder collected. They put a plain TextHandler back
 * before the Recorder goes away, since the callbacks point into it.
 */
#include "logging/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "support/scoped_env.h"

namespace orlane::logging {
namespace {

using std::chrono::system_clock;

// 2026-01-31T22:59:59.999Z
const system_clock::time_point kTime = system_clock::from_time_t(1769900399) + std::chrono::milliseconds(999);

using InTimeZone = test::ScopedTimeZone;

// The default argument is evaluated at the call, so a record made without a source carries the
// position of its caller.
Record MakeRecord(Level level, std::string message, std::vector<Attr> attrs,
                  std::source_location source = std::source_location::current()) {
  return Record{kTime, level, std::move(message), source, std::move(attrs)};
}

TEST(LogLine, HasFieldsInOrderWithLocalTimeAndSource) {
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour ahead: 22:59:59.999Z is
  // written as 23:59:59.999+01:00.
  InTimeZone zone("CET-1");
  const std::source_location here = std::source_location::current();
  Record record = MakeRecord(Level::Warn, "Failed to fetch servers", {{"server", "web-1"}, {"count", 3}}, here);
  EXPECT_EQ(FormatLine(record),
            "time=2026-01-31T23:59:59.999+01:00 level=WARN source=" + std::string(here.file_name()) + ":" +
                std::to_string(here.line()) + " msg=\"Failed to fetch servers\" server=web-1 count=3");
}

TEST(LogLine, TimeOffsets) {
  struct Case {
    const char* tz;
    const char* expected;
  };
  // The second zone is 5:30 west, which takes 22:59:59 to 17:29:59. The closing space in the
  // expected text makes sure that nothing follows the offset.
  for (const Case& c :
       {Case{"UTC0", "time=2026-01-31T22:59:59.999Z "}, Case{"<-0530>5:30", "time=2026-01-31T17:29:59.999-05:30 "}}) {
    InTimeZone zone(c.tz);
    EXPECT_EQ(FormatLine(MakeRecord(Level::Info, "m", {})).rfind(c.expected, 0), 0u) << c.tz;
  }
}

TEST(LogLine, QuotesValuesLikeGoTextHandler) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A backslash alone does not force quotes, but inside a quoted value it is doubled. Printable
  // UTF-8 stays bare, while a no-break space, a control character or an invalid byte is quoted and
  // escaped.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\path)", R"(C:\path)"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\x07", R"("bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"q:\"/\\x", R"("q:\"/\\x")"},
  };
  for (const Case& c : cases) {
    const std::string line = FormatLine(MakeRecord(Level::Info, "m", {{"k", c.value}}));
    // The text searched for is 7 characters long, so the rest of the line starts at k=.
    EXPECT_EQ(line.substr(line.find(" msg=m ") + 7), "k=" + c.written) << "value: " << c.value;
  }
}

TEST(LogLine, ErrorAttributeIsItsMessage) {
  const std::string line = FormatLine(MakeRecord(Level::Error, "x", {{"error", util::Error("connection refused")}}));
  EXPECT_NE(line.find(R"( error="connection refused")"), std::string::npos) << line;
}

TEST(LogLevel, ParsesOnlyExactLowerCaseNames) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("error"), Level::Error);
  for (const char* other : {"", "info", "DEBUG", "Warn", "warning", " error"}) {
    EXPECT_EQ(ParseLevel(other), Level::Info) << other;
  }
}

TEST(FatalNotification, BodyHasTimeMessageSourceAndAttributes) {
  InTimeZone zone("CET-1");
  const std::source_location here = std::source_location::current();
  const std::string source_text =
      std::string(here.function_name()) + "@" + here.file_name() + ":" + std::to_string(here.line());

  EXPECT_EQ(FatalNotificationBody(MakeRecord(Level::Error, "Failed to start", {}, here)),
            "Time: 2026-01-31 23:59:59\nMessage: Failed to start\nSource: " + source_text);

  const std::string body = FatalNotificationBody(
      MakeRecord(Level::Error, "Failed to refresh", {{"error", util::Error("timeout")}, {"server", "db-2"}}, here));
  // Two newlines make three lines with none at the end: attributes follow the source on its line
  // instead of getting their own.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
  EXPECT_TRUE(body.ends_with("\nSource: " + source_text + " - error=timeout - server=db-2")) << body;
}

// Collects what reaches the base handler and what is notified.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<Record> notified;

  // Both callbacks keep a pointer to this Recorder, so it must outlive any use of the handler.
  std::shared_ptr<CustomHandler> Handler(Level level) {
    auto base = std::make_shared<TextHandler>(level, [this](std::string_view line) { lines.emplace_back(line); });
    return std::make_shared<CustomHandler>(base, [this](Record r) { notified.push_back(std::move(r)); });
  }
};

TEST(CustomHandler, NotifiesErrorRecordsOnlyAndForwardsByLevel) {
  struct Case {
    Level configured;
    Level logged;
    bool written;
    bool notified;
  };
  const std::vector<Case> cases = {
      {Level::Info, Level::Debug, false, false}, {Level::Info, Level::Info, true, false},
      {Level::Warn, Level::Info, false, false},  {Level::Warn, Level::Error, true, true},
      {Level::Error, Level::Warn, false, false}, {Level::Debug, Level::Warn, true, false},
      {Level::Debug, Level::Debug, true, false},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    std::shared_ptr<CustomHandler> handler = recorder.Handler(c.configured);
    SetDefaultHandler(handler);
    Log(c.logged, "Something happened", {{"server", "a"}});
    // Comes before the assertions, because a failing ASSERT returns from the test and would leave
    // the default handler pointing at a destroyed recorder.
    SetDefaultHandler(std::make_shared<TextHandler>(Level::Info));
    const std::string label = std::string(LevelName(c.configured)) + "/" + std::string(LevelName(c.logged));
    EXPECT_EQ(recorder.lines.size(), c.written ? 1u : 0u) << label;
    ASSERT_EQ(recorder.notified.size(), c.notified ? 1u : 0u) << label;
    if (c.notified) {
      EXPECT_EQ(recorder.notified[0].message, "Something happened");
      ASSERT_EQ(recorder.notified[0].attrs.size(), 1u);
      EXPECT_EQ(recorder.notified[0].attrs[0].value, "a");
    }
  }
}

TEST(CustomHandler, PlainLineLoggerBecomesInfoRecord) {
  Recorder recorder;
  SetDefaultHandler(recorder.Handler(Level::Info));
  // The macro must stay on the very next line, or the expected source position is wrong.
  const int line = __LINE__ + 1;
  ORLANE_PRINTF("Failed to send alert %s\n", "cpu");
  SetDefaultHandler(recorder.Handler(Level::Warn));
  ORLANE_PRINTF("dropped at warn");
  SetDefaultHandler(std::make_shared<TextHandler>(Level::Info));
  ASSERT_EQ(recorder.lines.size(), 1u);
  // The sink receives the newline that ends the line, while the one in the format string does not
  // reach msg.
  EXPECT_NE(recorder.lines[0].find(" level=INFO source=" + std::string(__FILE__) + ":" + std::to_string(line) +
                                   " msg=\"Failed to send alert cpu\"\n"),
            std::string::npos)
      << recorder.lines[0];
}

}  // namespace
}  // namespace orlane::logging
