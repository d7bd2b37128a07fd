/*
 * Checks the metrics registry, mainly through the text it writes. A family is registered with a
 * name, a help text and label names; With finds or creates the series for one set of label values,
 * and the series is then updated directly. WriteText runs the collectors and renders the families,
 * so the expected strings fix escaping, number format, order and cumulative buckets. Tests that
 * need a registry build their own, which keeps names and counts apart.
 */
#include "util/metrics.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orlane::util::metrics {
namespace {

// The row of a backslash, a quote and a line feed shows that each character is escaped once: three
// characters become six, and the added backslashes are not escaped again.
TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string value, escaped;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tstays", "tab\tstays"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscapedLabelValue(out, c.value);
    EXPECT_EQ(out, c.escaped) << c.value;
  }
  std::string help;
  AppendEscapedHelp(help, "a \"quoted\" \\ and\nmore");
  EXPECT_EQ(help, "a \"quoted\" \\\\ and\\nmore");  // quotes stay in help texts
}

// Whole numbers carry no decimal point, and infinities and NaN use the spellings of the Prometheus
// text format.
TEST(MetricsText, FormatsValues) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(MetricsText, WritesFamiliesWithTheirSeries) {
  Registry registry;
  // A raw line feed in the help text would end the HELP line early, so it has to come out as a
  // backslash and n.
  auto& requests = registry.AddCounter("test_requests_total", "Requests.\nBy path.", {"path", "code"});
  requests.With({"/a\"b", "200"}).Inc(3);
  requests.With({"/a\\b\nc", "500"}).Inc();
  // A family without labels has one series, reached with an empty list and written without braces.
  registry.AddGauge("test_temperature", "Degrees.").With({}).Set(-1.5);
  // With is not called here, so the family has no series and writes just its HELP and TYPE lines.
  registry.AddCounter("test_unused_total", "Never counted.");

  EXPECT_EQ(registry.WriteText(),
            "# HELP test_requests_total Requests.\\nBy path.\n"
            "# TYPE test_requests_total counter\n"
            "test_requests_total{path=\"/a\\\"b\",code=\"200\"} 3\n"
            "test_requests_total{path=\"/a\\\\b\\nc\",code=\"500\"} 1\n"
            "# HELP test_temperature Degrees.\n"
            "# TYPE test_temperature gauge\n"
            "test_temperature -1.5\n"
            "# HELP test_unused_total Never counted.\n"
            "# TYPE test_unused_total counter\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndInInf) {
  Registry registry;
  // The finite bounds only; the +Inf bucket is added by the histogram. The bounds and the observed
  // values are exact in binary, so the sum 1108.6875 can be compared as text.
  constexpr std::array<double, 3> kBounds = {0.125, 1, 10};
  auto& latency = registry.AddHistogram("test_seconds", "Time.", {"route"}, kBounds);
  Histogram& histogram = latency.With({"/x"});
  // On a bound counts into that bucket ("le" is less than or equal).
  for (double value : {0.0625, 0.125, 0.5, 1.0, 7.0, 100.0, 1000.0}) histogram.Observe(value);
  // Asking for a series is enough to create it, so it is written with zeros. It comes before "/x"
  // although it was created later.
  latency.With({"/empty"});

  // Of the seven values two are at most 0.125, two more at most 1, and 7 is the only one added by
  // 10. 100 and 1000 count just in +Inf, which gives 2, 4, 5 and 7.
  EXPECT_EQ(registry.WriteText(),
            "# HELP test_seconds Time.\n"
            "# TYPE test_seconds histogram\n"
            "test_seconds_bucket{route=\"/empty\",le=\"0.125\"} 0\n"
            "test_seconds_bucket{route=\"/empty\",le=\"1\"} 0\n"
            "test_seconds_bucket{route=\"/empty\",le=\"10\"} 0\n"
            "test_seconds_bucket{route=\"/empty\",le=\"+Inf\"} 0\n"
            "test_seconds_sum{route=\"/empty\"} 0\n"
            "test_seconds_count{route=\"/empty\"} 0\n"
            "test_seconds_bucket{route=\"/x\",le=\"0.125\"} 2\n"
            "test_seconds_bucket{route=\"/x\",le=\"1\"} 4\n"
            "test_seconds_bucket{route=\"/x\",le=\"10\"} 5\n"
            "test_seconds_bucket{route=\"/x\",le=\"+Inf\"} 7\n"
            "test_seconds_sum{route=\"/x\"} 1108.6875\n"
            "test_seconds_count{route=\"/x\"} 7\n");

  // Without labels, le stands alone in the braces of a bucket, and the sum and count lines have
  // none.
  auto& unlabelled = registry.AddHistogram("test_plain_seconds", "Plain.", {}, kBounds);
  unlabelled.With({}).Observe(2);
  EXPECT_NE(
      registry.WriteText().find("test_plain_seconds_bucket{le=\"10\"} 1\ntest_plain_seconds_bucket{le=\"+Inf\"} 1\n"
                                "test_plain_seconds_sum 2\ntest_plain_seconds_count 1\n"),
      std::string::npos);
}

TEST(MetricsRegistry, FoldsSeriesPastTheCapIntoOther) {
  Registry registry;
  // The last argument caps the family at three series, the overflow series included, so two
  // combinations get a place of their own.
  auto& family = registry.AddCounter("test_capped_total", "Capped.", {"agent", "kind"}, 3);
  family.With({"a", "x"}).Inc();
  family.With({"b", "x"}).Inc();
  // The third place is kept for the overflow series, which every later combination shares.
  Counter& c = family.With({"c", "x"});
  Counter& d = family.With({"d", "y"});
  EXPECT_EQ(&c, &d);
  c.Inc();
  d.Inc();
  EXPECT_EQ(&family.With({"a", "x"}), &family.With({"a", "x"})) << "known series are still found";
  family.With({"a", "x"}).Inc();
  EXPECT_EQ(family.SeriesCount(), 3u);
  const std::string text = registry.WriteText();
  // "a" was counted once before the cap was reached and once after. The 2 under "other" is one
  // count each from "c" and "d".
  EXPECT_NE(text.find("test_capped_total{agent=\"a\",kind=\"x\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("test_capped_total{agent=\"other\",kind=\"other\"} 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent=\"c\""), std::string::npos) << text;
}

TEST(MetricsRegistry, RefusesWrongNamesAndConflictingRegistrations) {
  Registry registry;
  auto& first = registry.AddCounter("test_total", "Help.", {"a"});
  // The same name, type and labels return the existing family, even with another help text. Other
  // labels or another type are a logic_error, while malformed arguments below are an
  // invalid_argument.
  EXPECT_EQ(&registry.AddCounter("test_total", "Other help.", {"a"}), &first);
  EXPECT_THROW(registry.AddCounter("test_total", "Help.", {"b"}), std::logic_error);
  EXPECT_THROW(registry.AddGauge("test_total", "Help.", {"a"}), std::logic_error);
  EXPECT_THROW(registry.AddCounter("test-dash", "Help."), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("1starts_with_digit", "Help."), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("test_label_total", "Help.", {"__reserved"}), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("test_colon_label_total", "Help.", {"a:b"}), std::invalid_argument);
  constexpr std::array<double, 2> kBounds = {1, 2};
  constexpr std::array<double, 2> kUnsorted = {2, 1};
  // A histogram writes le itself for its bucket bounds, so a label of that name would appear
  // twice.
  EXPECT_THROW(registry.AddHistogram("test_le_seconds", "Help.", {"le"}, kBounds), std::invalid_argument);
  EXPECT_THROW(registry.AddHistogram("test_unsorted_seconds", "Help.", {}, kUnsorted), std::invalid_argument);
  EXPECT_THROW(first.With({"x", "y"}), std::invalid_argument);
  // A colon is accepted in this call, though the label "a:b" was refused above.
  EXPECT_TRUE(ValidName("orlane:rule_total", false));
  EXPECT_FALSE(ValidName("", false));
}

TEST(MetricsRegistry, CountsFromManyThreadsWithoutLoss) {
  Registry registry;
  constexpr std::array<double, 1> kBounds = {1};
  auto& counters = registry.AddCounter("test_threads_total", "Threads.", {"n"});
  auto& histograms = registry.AddHistogram("test_threads_seconds", "Threads.", {}, kBounds);
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // With is called inside the loop on purpose: the threads compete to find and create the series
    // as well as to update them.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counters.With({i % 2 == 0 ? "even" : "odd"}).Inc();
        histograms.With({}).Observe(i % 2 == 0 ? 0.5 : 2);
      }
    });
  }
  // The totals are complete only once every thread has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counters.With({"even"}).Value() + counters.With({"odd"}).Value(), std::uint64_t{kThreads} * kEach);
  Histogram::Snapshot snapshot = histograms.With({}).Take();
  // Even rounds observe 0.5, which is within the bound of 1, and odd rounds observe 2, which is
  // not. That puts 40000 of the 80000 observations in the first bucket.
  EXPECT_EQ(snapshot.cumulative[0], std::uint64_t{kThreads} * kEach / 2);
  EXPECT_EQ(snapshot.Count(), std::uint64_t{kThreads} * kEach);
}

TEST(MetricsRegistry, CollectorsRunBeforeEveryWrite) {
  Registry registry;
  Gauge& gauge = registry.AddGauge("test_collected", "Collected.").With({});
  int runs = 0;
  // The collector sets the gauge to its own run number, so the values 1 and 2 show one run per
  // write, finished before the text is rendered.
  registry.AddCollector([&] { gauge.Set(++runs); });
  EXPECT_NE(registry.WriteText().find("test_collected 1\n"), std::string::npos);
  EXPECT_NE(registry.WriteText().find("test_collected 2\n"), std::string::npos);
}

}  // namespace
}  // namespace orlane::util::metrics
