/*
 * Collects measurements in memory and writes them out in the Prometheus text format. The registry
 * acts as a meter: it gives out one Family per exported name, and each Family is the sink that
 * sums measurements into a series per label set. Writing walks the families in creation order and
 * passes their series to TextFormat, which joins headers and sample lines. The registry's lock
 * guards the list of families and each Family's own lock guards its series, so recording and
 * writing may run at the same time.
 */
#include "metrics/prometheus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::metrics {
namespace {

// Label values stand between double quotes and need them escaped; help text does not, so it passes
// false. A raw line break would end the line early in either place.
void escape_into(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The limit is 2 to the 53rd, below which a double holds each whole number exactly and the cast
// cannot overflow. So 1.0 gives "1" and 0.25 stays "0.25".
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers (counts, mostly) as integers: "1000000", not "1e+06".
  if (std::abs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

double as_double(const Measurement& m) {
  return std::visit([](auto v) { return static_cast<double>(v); }, m);
}

bool name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (!first && c >= '0' && c <= '9');
}

// Replaces each character that is not allowed with an underscore, so "qel.job.failed" becomes
// "qel_job_failed". A leading digit is replaced too.
std::string sanitised(std::string_view text) {
  std::string out;
  for (char c : text) out += name_char(c, out.empty()) ? c : '_';
  return out.empty() ? "_" : out;
}

Labels labels_of(const Attributes& attributes) {
  Labels out;
  out.reserve(attributes.size());
  for (const auto& a : attributes) out.emplace_back(prometheus_label(a.key), a.value);
  // Sorting makes the same labels in another order reach the same series, and puts equal keys side
  // by side, as std::unique needs.
  std::sort(out.begin(), out.end());
  // A key given twice keeps its first value, as one label.
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

}  // namespace

void TextFormat::family(std::string_view name, std::string_view type, std::string_view help) {
  // Written with the family's first sample: a family with none is left out.
  pending_ = "# HELP ";
  pending_ += name;
  pending_ += ' ';
  escape_into(pending_, help, false);
  pending_ += "\n# TYPE ";
  pending_ += name;
  pending_ += ' ';
  pending_ += type;
  pending_ += '\n';
}

void TextFormat::sample(std::string_view name, const Labels& labels, double value) {
  // The header goes out before the first sample only; clearing it keeps later samples of the
  // family from repeating it.
  out_ += pending_;
  pending_.clear();
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, text] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += key;
      out_ += "=\"";
      escape_into(out_, text, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += number(value);
  out_ += '\n';
}

std::string prometheus_name(const InstrumentDescriptor& d) {
  std::string name = sanitised(d.name);
  if (d.unit == "s" && !name.ends_with("_seconds")) {
    // "duration" says nothing the unit does not: "qel_x_duration" is
    // exported as "qel_x_duration_seconds", the convention's own form.
    name += "_seconds";
  }
  return name;
}

// Keeps the part after the last dot: "qel.job.queue" becomes "queue".
std::string prometheus_label(std::string_view key) {
  if (auto dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
  return sanitised(key);
}

const std::vector<double>& PrometheusRegistry::default_bounds() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return bounds;
}

// One instrument and its series, one per distinct set of labels.
class PrometheusRegistry::Family final : public InstrumentSink {
 public:
  explicit Family(const InstrumentDescriptor& d) : descriptor_(d), name_(prometheus_name(d)) {
    if (descriptor_.bounds.empty()) descriptor_.bounds = default_bounds();
    // Ascending order is needed for the cumulative buckets to be written from the lowest bound up.
    std::sort(descriptor_.bounds.begin(), descriptor_.bounds.end());
  }

  const std::string& name() const { return name_; }

  void record(Measurement value, const Attributes& attributes) override {
    const double v = as_double(value);
    auto labels = labels_of(attributes);
    std::lock_guard lock(mu_);
    // Creates the series on first sight of these labels, even when the value adds nothing, so a
    // counter given 0 is exported as 0.
    auto& s = series_[std::move(labels)];
    switch (descriptor_.kind) {
      case InstrumentKind::Counter:
        if (v > 0) s.sum += v;  // a counter never goes down
        break;
      case InstrumentKind::UpDownCounter:
        s.sum += v;
        break;
      case InstrumentKind::Gauge:
        s.sum = v;
        break;
      case InstrumentKind::Histogram: {
        if (s.buckets.empty()) s.buckets.assign(descriptor_.bounds.size(), 0);
        for (size_t i = 0; i < descriptor_.bounds.size(); ++i) {
          // Each bound at or above the value is counted: with bounds 0.1, 0.25 and 0.5, a value of
          // 0.2 raises the last two. A value above them all shows only in count.
          if (v <= descriptor_.bounds[i]) ++s.buckets[i];
        }
        ++s.count;
        s.sum += v;
        break;
      }
    }
  }

  void write(TextFormat& out) const {
    std::lock_guard lock(mu_);
    if (series_.empty()) return;
    const auto& help = descriptor_.description;
    switch (descriptor_.kind) {
      case InstrumentKind::Counter:
        out.family(name_ + "_total", "counter", help);
        for (const auto& [labels, s] : series_) out.sample(name_ + "_total", labels, s.sum);
        return;
      case InstrumentKind::UpDownCounter:
      case InstrumentKind::Gauge:
        out.family(name_, "gauge", help);
        for (const auto& [labels, s] : series_) out.sample(name_, labels, s.sum);
        return;
      case InstrumentKind::Histogram:
        out.family(name_, "histogram", help);
        for (const auto& [labels, s] : series_) {
          auto with_le = labels;
          // The last label is a slot rewritten for each bucket. The closing "+Inf" bucket uses
          // count, so it equals the _count sample.
          with_le.emplace_back("le", "");
          for (size_t i = 0; i < descriptor_.bounds.size(); ++i) {
            with_le.back().second = number(descriptor_.bounds[i]);
            out.sample(name_ + "_bucket", with_le, static_cast<double>(s.buckets[i]));
          }
          with_le.back().second = "+Inf";
          out.sample(name_ + "_bucket", with_le, static_cast<double>(s.count));
          out.sample(name_ + "_sum", labels, s.sum);
          out.sample(name_ + "_count", labels, static_cast<double>(s.count));
        }
        return;
    }
  }

 private:
  struct Series {
    double sum = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> buckets;  // cumulative, one per bound
  };

  InstrumentDescriptor descriptor_;  // constant after construction
  std::string name_;                 // constant after construction
  mutable std::mutex mu_;
  std::map<Labels, Series> series_;  // guarded by mu_
};

std::shared_ptr<InstrumentSink> PrometheusRegistry::create_instrument(const InstrumentDescriptor& descriptor) {
  // An instrument created again under the same name shares the first one's
  // series, so that no family is written twice.
  const auto name = prometheus_name(descriptor);
  std::lock_guard lock(mu_);
  // Names are compared in exported form, and the first descriptor's kind, help and bounds stay in
  // force.
  for (const auto& f : families_) {
    if (f->name() == name) return f;
  }
  auto family = std::make_shared<Family>(descriptor);
  families_.push_back(family);
  return family;
}

void PrometheusRegistry::write(TextFormat& out) const {
  std::vector<std::shared_ptr<Family>> families;
  {
    // Copies the list so that the registry lock is free while the text is built; the shared
    // pointers keep the families alive.
    std::lock_guard lock(mu_);
    families = families_;
  }
  for (const auto& f : families) f->write(out);
}

}  // namespace qel::metrics
