/*
 * Counts events into labelled series and renders them as Prometheus text. A family's With hands
 * its label values to Find, which joins them into a map key and returns the stored series or makes
 * one under the family's mutex; later updates touch only atomics. Rendering starts at the
 * registry, which runs its collectors, then holds its own mutex while each family takes its mutex
 * and writes its series. The series map holds untyped pointers, so a family must make and read
 * back the same metric type.
 */
#include "util/metrics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orlane::util::metrics {

namespace {

// Bounds must stay finite and strictly ascending, or the histogram family's constructor throws.
// The +Inf bucket is added by the code and must not be listed.
constexpr std::array<double, 15> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,      2.5,   5,    10,    30,   60};
constexpr std::array<double, 12> kRunDurationBuckets = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 900, 3600};

// Joins label values into a map key; 0xff never occurs in UTF-8 text.
constexpr char kKeySeparator = '\xff';

// The separator follows each value, so {"a","bc"} and {"ab","c"} give different keys. Without
// labels the key is empty.
std::string KeyOf(std::span<const std::string_view> values) {
  std::string key;
  for (std::string_view value : values) {
    key += value;
    key += kKeySeparator;
  }
  return key;
}

// Reads one value per name without checking; Find has compared the two sizes before calling. Names
// {"command","outcome"} with values {"SYSINFO","ok"} give {command="SYSINFO",outcome="ok"}.
std::string LabelsOf(const std::vector<std::string>& names, std::span<const std::string_view> values) {
  if (names.empty()) return {};
  std::string labels = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) labels += ',';
    labels += names[i];
    labels += "=\"";
    AppendEscapedLabelValue(labels, values[i]);
    labels += '"';
  }
  labels += '}';
  return labels;
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  out += labels;
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

// The cast is unchecked: it holds because the With that calls it also supplied the function that
// made the series.
template <class Metric>
Metric& Typed(void* series) {
  return *static_cast<Metric*>(series);
}

}  // namespace

// One counter more than there are bounds, so that a value above the last bound has a place. All of
// them start at zero.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double value) noexcept {
  // Bounds lists are short: a linear search beats a binary one up to a few dozen.
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  // Only one bucket is raised; Take adds them up. With bounds {0.25, 1}, the value 0.25 goes to
  // index 0 because bounds are inclusive, and 2 goes to index 2, the +Inf bucket.
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Take() const {
  Snapshot snapshot;
  snapshot.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  // A running total turns separate buckets into "at most this bound" counts: 1, 1, 1 becomes 1, 2,
  // 3. The last total doubles as the count, so the two agree even while other threads observe.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(total);
  }
  // Read apart from the buckets, so under concurrent updates the sum may cover slightly different
  // observations than the counts do.
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

// The span points at a constant with static storage, so it never dangles.
std::span<const double> LatencyBuckets() { return kLatencyBuckets; }
std::span<const double> RunDurationBuckets() { return kRunDurationBuckets; }

FamilyBase::FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> label_names,
                       std::size_t max_series)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      label_names_(std::move(label_names)),
      max_series_(std::max<std::size_t>(max_series, 1)) {
  // Checks the member, since the parameter has already been moved from.
  if (!ValidName(name_, false)) throw std::invalid_argument("invalid metric name: " + name_);
  for (const std::string& label : label_names_) {
    if (!ValidName(label, true)) throw std::invalid_argument("invalid label name of " + name_ + ": " + label);
  }
  // Built once here because Find compares against it. A caller who passes "other" for every label
  // shares this series.
  std::vector<std::string_view> overflow(label_names_.size(), kOverflowLabelValue);
  overflow_key_ = KeyOf(overflow);
}

std::size_t FamilyBase::SeriesCount() const {
  std::lock_guard lock(mutex_);
  return series_.size();
}

void* FamilyBase::Find(std::span<const std::string_view> values, const std::function<std::shared_ptr<void>()>& make) {
  if (values.size() != label_names_.size()) {
    throw std::invalid_argument("wrong number of label values for " + name_);
  }
  // Built before locking, to keep the critical section short.
  std::string key = KeyOf(values);
  std::lock_guard lock(mutex_);
  if (auto found = series_.find(key); found != series_.end()) return found->second.metric.get();
  std::string labels;
  // The last place is kept for the overflow series.
  if (series_.size() + 1 >= max_series_ && key != overflow_key_) {
    // With max_series 3, two ordinary series fit; the next new combination creates the overflow
    // series, and later ones return it here.
    if (auto overflow = series_.find(overflow_key_); overflow != series_.end()) return overflow->second.metric.get();
    // Key and labels must change together, or the series would be stored under one set of values
    // and printed with another.
    key = overflow_key_;
    std::vector<std::string_view> other(label_names_.size(), kOverflowLabelValue);
    labels = LabelsOf(label_names_, other);
  } else {
    labels = LabelsOf(label_names_, values);
  }
  // The key is new at this point, so this inserts an empty entry that is filled before the lock is
  // released. Map entries do not move and nothing here erases them, which keeps returned
  // references valid.
  auto& series = series_[std::move(key)];
  series.labels = std::move(labels);
  series.metric = make();
  return series.metric.get();
}

void FamilyBase::WriteText(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  AppendEscapedHelp(out, help_);
  out += "\n# TYPE ";
  out += name_;
  switch (kind_) {
    case Kind::Counter: out += " counter\n"; break;
    case Kind::Gauge: out += " gauge\n"; break;
    case Kind::Histogram: out += " histogram\n"; break;
  }
  // The header lines above use only members fixed at construction; the map needs the lock.
  // WriteSeries runs with it held, so an override must not call Find or SeriesCount on the same
  // family.
  std::lock_guard lock(mutex_);
  for (const auto& [key, series] : series_) WriteSeries(out, series.labels, series.metric.get());
}

// The lambda runs only when Find has to create a series.
Counter& Family<Counter>::With(std::span<const std::string_view> values) {
  return Typed<Counter>(Find(values, [] { return std::make_shared<Counter>(); }));
}

void Family<Counter>::WriteSeries(std::string& out, const std::string& labels, const void* series) const {
  // A double holds integers exactly up to 2^53; larger counts are rounded in the output.
  AppendSample(out, Name(), labels, static_cast<double>(static_cast<const Counter*>(series)->Value()));
}

Gauge& Family<Gauge>::With(std::span<const std::string_view> values) {
  return Typed<Gauge>(Find(values, [] { return std::make_shared<Gauge>(); }));
}

void Family<Gauge>::WriteSeries(std::string& out, const std::string& labels, const void* series) const {
  AppendSample(out, Name(), labels, static_cast<const Gauge*>(series)->Value());
}

Family<Histogram>::Family(std::string name, std::string help, std::vector<std::string> label_names,
                          std::size_t max_series, std::span<const double> bounds)
    : FamilyBase(std::move(name), std::move(help), Kind::Histogram, std::move(label_names), max_series),
      bounds_(bounds.begin(), bounds.end()) {
  // WriteSeries adds its own "le" to each bucket line, and a second label of that name would
  // clash.
  for (const std::string& label : LabelNames()) {
    if (label == "le") throw std::invalid_argument("a histogram may not have a label \"le\": " + Name());
  }
  // Sorted with no equal neighbours means strictly ascending. An empty list passes and leaves just
  // the +Inf bucket.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() ||
      std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return !std::isfinite(b); })) {
    throw std::invalid_argument("histogram bounds must be finite and ascending: " + Name());
  }
}

Histogram& Family<Histogram>::With(std::span<const std::string_view> values) {
  // Histograms keep a span, so they are given the family's own copy of the bounds, not the
  // caller's, which may be gone by now.
  return Typed<Histogram>(Find(values, [this] { return std::make_shared<Histogram>(bounds_); }));
}

// Takes one snapshot so that all lines describe the same state. Bounds {0.25, 1} and observations
// 0.25, 0.5 and 2 give buckets 1, 2 and 3, sum 2.75 and count 3.
void Family<Histogram>::WriteSeries(std::string& out, const std::string& labels, const void* series) const {
  Histogram::Snapshot snapshot = static_cast<const Histogram*>(series)->Take();
  // The series' labels with "le" added last: "{a=\"x\",le=\"0.5\"}".
  std::string bucket_labels = labels.empty() ? std::string("{") : labels.substr(0, labels.size() - 1) + ",";
  const std::string bucket_name = Name() + "_bucket";
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    std::string with_le = bucket_labels;
    with_le += "le=\"";
    if (i < bounds_.size()) {
      AppendValue(with_le, bounds_[i]);
    } else {
      with_le += "+Inf";
    }
    with_le += "\"}";
    AppendSample(out, bucket_name, with_le, static_cast<double>(snapshot.cumulative[i]));
  }
  AppendSample(out, Name() + "_sum", labels, snapshot.sum);
  AppendSample(out, Name() + "_count", labels, static_cast<double>(snapshot.Count()));
}

// On a repeated name the new family is discarded, so its help, max_series and bounds have no
// effect. Label names must match in order too.
FamilyBase& Registry::Add(std::unique_ptr<FamilyBase> family) {
  std::lock_guard lock(mutex_);
  for (const auto& existing : families_) {
    if (existing->Name() != family->Name()) continue;
    if (existing->Type() != family->Type() || existing->LabelNames() != family->LabelNames()) {
      throw std::logic_error("metric registered twice with different kinds or labels: " + family->Name());
    }
    return *existing;
  }
  // Families are held by pointer, so references handed out survive the vector's growth.
  families_.push_back(std::move(family));
  return *families_.back();
}

CounterFamily& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> label_names,
                                    std::size_t max_series) {
  // The downcast is valid because Add returns an existing family only if its kind matches.
  return static_cast<CounterFamily&>(Add(std::make_unique<CounterFamily>(
      std::move(name), std::move(help), Kind::Counter, std::move(label_names), max_series)));
}

GaugeFamily& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> label_names,
                                std::size_t max_series) {
  return static_cast<GaugeFamily&>(Add(std::make_unique<GaugeFamily>(std::move(name), std::move(help), Kind::Gauge,
                                                                     std::move(label_names), max_series)));
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                        std::span<const double> bounds, std::size_t max_series) {
  return static_cast<HistogramFamily&>(Add(
      std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(label_names), max_series, bounds)));
}

void Registry::AddCollector(std::function<void()> collect) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::WriteText() const {
  std::vector<std::function<void()>> collectors;
  {
    std::lock_guard lock(mutex_);
    // Collectors are copied and run unlocked: one that registers a metric would otherwise deadlock
    // on this non-recursive mutex.
    collectors = collectors_;
  }
  for (const auto& collect : collectors) collect();
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& family : families_) family->WriteText(out);
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: series handles kept in function-local statics stay valid until the end.
  static Registry* registry = new Registry();
  return *registry;
}

// Escapes in a single pass, so an added backslash is never escaped again.
void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// Double quotes stay as they are, because help text is not quoted in the output.
void AppendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    std::array<char, 32> text{};
    // The shortest form of a double needs at most 24 characters, so 32 are enough. It may use an
    // exponent: 1000000 is written as 1e+06. The result has no terminating zero, hence the
    // explicit end.
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    out.append(text.data(), ec == std::errc() ? end : text.data());
  }
}

bool ValidName(std::string_view name, bool label) {
  if (name.empty()) return false;
  if (label && name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Compares explicit ASCII ranges, so the locale has no influence. The colon is allowed in
    // metric names only.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace orlane::util::metrics
