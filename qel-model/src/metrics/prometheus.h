// The Prometheus text exposition format (version 0.0.4), and a Meter whose
// instruments keep their sums in memory so that a scrape can read them.
//
// Names follow the Prometheus conventions: an instrument "qel.http.requests"
// of unit "s" is exported as "qel_http_request_seconds", a counter gets
// "_total", and an attribute key is exported by its last dotted part
// ("qel.job.queue" is the label "queue"). Only instruments that recorded
// something are written.
//
// Thread safety: recording and writing may happen on any threads at once;
// each instrument guards its own series.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace qel::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Appends families to `out` in the text format. Each family is opened once
// with its HELP and TYPE lines and its samples follow it; a family without
// samples is left out. Label values and help texts are escaped as the format
// asks.
class TextFormat {
 public:
  explicit TextFormat(std::string& out) : out_(out) {}

  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);

 private:
  std::string& out_;
  std::string pending_;  // the header of the family opened last, until its first sample
};

// The exported name of an instrument (without the "_total" of a counter).
std::string prometheus_name(const InstrumentDescriptor& descriptor);
// The label an attribute key becomes: its last dotted part, with every
// character a label name may not hold replaced by "_".
std::string prometheus_label(std::string_view key);

class PrometheusRegistry final : public Meter {
 public:
  std::shared_ptr<InstrumentSink> create_instrument(const InstrumentDescriptor& descriptor) override;

  // Every instrument that recorded at least once, in creation order.
  void write(TextFormat& out) const;

  // The bucket bounds of a histogram created without its own.
  static const std::vector<double>& default_bounds();

  class Family;

 private:
  mutable std::mutex mu_;                          // guards families_
  std::vector<std::shared_ptr<Family>> families_;  // in creation order
};

}  // namespace qel::metrics
