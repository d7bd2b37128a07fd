#pragma once
// Counters, gauges and histograms with labels, kept in a registry and written in the Prometheus
// text exposition format (version 0.0.4).
//
//   auto& requests = metrics::DefaultRegistry().AddCounter("orlane_agent_requests_total",
//                                                         "Requests to agents.", {"command", "outcome"});
//   metrics::Counter& ok = requests.With({"SYSINFO", "ok"});   // look up once, keep the handle
//   ok.Inc();                                                   // lock-free from then on
//
// Updating a series is one relaxed atomic operation and never allocates. Finding a series by its
// label values (With) takes the family's lock and, the first time, allocates the series: hot
// paths look a series up once and keep the reference, which stays valid as long as the registry.
//
// Label values are outside input as soon as they come from a request or an agent: callers map
// them to a fixed set first (a route's template, a protocol command). A family still holds at
// most max_series series; past that, every new combination of values is counted in one series
// whose values are all "other", so a mistake cannot make the process grow without bound.
//
// The process has one registry, DefaultRegistry(), like it has one logger: every layer counts into
// it without being handed anything. Tests make registries of their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orlane::util::metrics {

// A value that only goes up. Safe from every thread.
class Counter {
 public:
  void Inc(std::uint64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down. Safe from every thread.
class Gauge {
 public:
  void Set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void Add(double amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with upper bounds (inclusive, as Prometheus reads "le"), with
// their sum. Safe from every thread; a snapshot taken while others observe may miss the newest
// observations, but its buckets, count and "+Inf" bucket always agree with each other.
class Histogram {
 public:
  // `bounds` must be sorted ascending and outlive the histogram (the family keeps them).
  explicit Histogram(std::span<const double> bounds);

  void Observe(double value) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then the "+Inf" bucket
    double sum = 0;
    std::uint64_t Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot Take() const;

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // per bucket, not cumulative; last: +Inf
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for request latencies: 1 ms to 60 s.
std::span<const double> LatencyBuckets();
// Bucket bounds in seconds for background runs: 100 ms to 1 hour.
std::span<const double> RunDurationBuckets();

enum class Kind { Counter, Gauge, Histogram };

// The largest number of series of one family unless its registration says otherwise.
inline constexpr std::size_t kDefaultMaxSeries = 1000;
// The label value of the series that takes every combination past a family's max_series.
inline constexpr std::string_view kOverflowLabelValue = "other";

// One metric name with its help text, label names and series. Safe from every thread.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> label_names,
             std::size_t max_series);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  Kind Type() const { return kind_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  // How many series the family holds (the overflow series included once it exists).
  std::size_t SeriesCount() const;

  // Appends the family in the text format: "# HELP", "# TYPE", then its series in the order
  // of their label values.
  void WriteText(std::string& out) const;

 protected:
  // The series of `values` (as many as there are label names, else std::invalid_argument),
  // made by `make` when it is new.
  void* Find(std::span<const std::string_view> values, const std::function<std::shared_ptr<void>()>& make);
  virtual void WriteSeries(std::string& out, const std::string& labels, const void* series) const = 0;

 private:
  std::string name_;
  std::string help_;
  Kind kind_;
  std::vector<std::string> label_names_;
  std::size_t max_series_;
  mutable std::mutex mutex_;
  // Keyed by the label values joined with a byte that no valid UTF-8 text holds; the value is
  // the series and its label part of the sample line ("{a=\"x\",b=\"y\"}" or "").
  struct Series {
    std::string labels;
    std::shared_ptr<void> metric;
  };
  std::map<std::string, Series, std::less<>> series_;
  std::string overflow_key_;
};

template <class Metric>
class Family;

template <>
class Family<Counter> final : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;
  Counter& With(std::initializer_list<std::string_view> values) {
    return With(std::span(values.begin(), values.size()));
  }
  Counter& With(std::span<const std::string_view> values);

 private:
  void WriteSeries(std::string& out, const std::string& labels, const void* series) const override;
};

template <>
class Family<Gauge> final : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;
  Gauge& With(std::initializer_list<std::string_view> values) { return With(std::span(values.begin(), values.size())); }
  Gauge& With(std::span<const std::string_view> values);

 private:
  void WriteSeries(std::string& out, const std::string& labels, const void* series) const override;
};

template <>
class Family<Histogram> final : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names, std::size_t max_series,
         std::span<const double> bounds);
  Histogram& With(std::initializer_list<std::string_view> values) {
    return With(std::span(values.begin(), values.size()));
  }
  Histogram& With(std::span<const std::string_view> values);

 private:
  void WriteSeries(std::string& out, const std::string& labels, const void* series) const override;
  std::vector<double> bounds_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// The families of a process (or of a test). Registering a name again returns the family
// registered first when kind and label names agree, and throws std::logic_error when they do
// not; an invalid metric or label name throws std::invalid_argument. Both are programming
// errors, found by the first start. Safe from every thread.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterFamily& AddCounter(std::string name, std::string help, std::vector<std::string> label_names = {},
                            std::size_t max_series = kDefaultMaxSeries);
  GaugeFamily& AddGauge(std::string name, std::string help, std::vector<std::string> label_names = {},
                        std::size_t max_series = kDefaultMaxSeries);
  HistogramFamily& AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                std::span<const double> bounds, std::size_t max_series = kDefaultMaxSeries);

  // Runs before every WriteText: sets gauges whose value is cheap to read when asked (resident
  // memory, pool slots). Must not block.
  void AddCollector(std::function<void()> collect);

  // Runs the collectors, then writes every family in the order of registration.
  std::string WriteText() const;

 private:
  FamilyBase& Add(std::unique_ptr<FamilyBase> family);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::function<void()>> collectors_;
};

// The process's registry (see the head of this file).
Registry& DefaultRegistry();

// The text format's pieces, for the writer and its tests.
// A label value with backslash, double quote and line feed escaped ("a\"b" -> a\"b as \\ \" \n).
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// A help text with backslash and line feed escaped.
void AppendEscapedHelp(std::string& out, std::string_view help);
// A sample value: integers without a fraction, others in the shortest form that reads back the
// same, "+Inf", "-Inf" and "NaN".
void AppendValue(std::string& out, double value);
// True for [a-zA-Z_:][a-zA-Z0-9_:]* (metric names) or, with `label`, [a-zA-Z_][a-zA-Z0-9_]*
// not starting with "__".
bool ValidName(std::string_view name, bool label);

// The content type of the text format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orlane::util::metrics
