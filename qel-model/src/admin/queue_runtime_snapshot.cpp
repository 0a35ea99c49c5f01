#include "admin/queue_runtime_snapshot.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qel::admin {
namespace {

using ReadError = std::string;

// The members this program knows, grouped by the object they belong to. In
// each group the required ones come in the order in which a missing one is
// reported.
enum class Member : std::uint8_t {
  // a snapshot
  Queue,
  InFlight,
  OverflowHeld,
  Config,
  // its config
  Mode,
  MaxWorkers,
  MinWorkers,
  Weight,
  GlobalMaxWorkers,
  PollIntervalMs,
  DeadlineDurationSecs,
  PriorityAgingIntervalSecs,
  Claimers,
  ClaimBatchSize,
  DlqEnabled,
  RateLimit,
  // its rate limit
  MaxRate,
  Burst,
  Unknown,
};

constexpr std::string_view kMemberNames[] = {
    "queue",       "in_flight",   "overflow_held",      "config",
    "mode",        "max_workers", "min_workers",        "weight",
    "global_max_workers",         "poll_interval_ms",   "deadline_duration_secs",
    "priority_aging_interval_secs", "claimers",         "claim_batch_size",
    "dlq_enabled", "rate_limit",
    "max_rate",    "burst",
};

constexpr std::string_view name_of(Member m) { return kMemberNames[static_cast<std::size_t>(m)]; }
constexpr std::uint32_t bit(Member m) { return std::uint32_t{1} << static_cast<unsigned>(m); }

// The objects of the format, outermost first, and where the reader stands.
enum class Level { Top, List, Snapshot, Config, RateLimit, Done };

struct Group {
  Member first, last;      // the members of the level's object, [first, last]
  std::uint32_t required;  // as bits
};

constexpr Group group_of(Level level) {
  switch (level) {
    case Level::Snapshot:
      return {Member::Queue, Member::Config, bit(Member::Queue) | bit(Member::InFlight) | bit(Member::Config)};
    case Level::Config:
      return {Member::Mode, Member::RateLimit,
              bit(Member::Mode) | bit(Member::PollIntervalMs) | bit(Member::DeadlineDurationSecs) |
                  bit(Member::PriorityAgingIntervalSecs)};
    case Level::RateLimit:
      return {Member::MaxRate, Member::Burst, bit(Member::MaxRate) | bit(Member::Burst)};
    default:
      return {Member::Unknown, Member::Unknown, 0};
  }
}

// The JSON types as the messages name them.
enum class Found { Null, Boolean, Unsigned, Negative, Float, String, Object, Array };

const char* describe(Found found) {
  switch (found) {
    case Found::Null: return "null";
    case Found::Boolean: return "boolean";
    case Found::Unsigned: return "an unsigned integer";
    case Found::Negative: return "a negative integer";
    case Found::Float: return "a floating-point number";
    case Found::String: return "string";
    case Found::Object: return "object";
    case Found::Array: return "array";
  }
  return "value";
}

// One scalar as the parser hands it over.
struct Scalar {
  Found type;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string* text = nullptr;
};

// Fills the records while the text is parsed, with no tree in between. The
// parser's events arrive in document order; the first fault stops it. Only
// the known members of the one open object of each level are tracked, as
// bits, so a repeated member costs nothing to find.
class SnapshotReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar({.type = Found::Null}); }
  bool boolean(bool v) override { return scalar({.type = Found::Boolean, .boolean = v}); }
  bool number_integer(number_integer_t v) override {
    // The parser gives the non-negative integers as unsigned ones.
    return scalar({.type = Found::Negative, .negative_value = v});
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar({.type = Found::Unsigned, .unsigned_value = v}); }
  bool number_float(number_float_t v, const string_t& /*text*/) override {
    return scalar({.type = Found::Float, .float_value = v});
  }
  bool string(string_t& v) override { return scalar({.type = Found::String, .text = &v}); }
  bool binary(binary_t& /*v*/) override { return true; }  // never in JSON text

  bool start_object(std::size_t /*elements*/) override { return open(Found::Object); }
  bool start_array(std::size_t /*elements*/) override { return open(Found::Array); }
  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    level_ = Level::Done;  // only the list's own end gets here
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Group group = group_of(level_);
    if (const std::uint32_t missing = group.required & ~seen(level_)) {
      const auto first = static_cast<Member>(std::countr_zero(missing));
      return fail(fmt::format("{}: missing member `{}`", object_path(level_), name_of(first)));
    }
    switch (level_) {
      case Level::Snapshot:
        out_.push_back(std::move(current_));
        ++index_;
        level_ = Level::List;
        break;
      case Level::Config:
        level_ = Level::Snapshot;
        break;
      default:
        level_ = Level::Config;
        break;
    }
    return true;
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    const Group group = group_of(level_);
    member_ = Member::Unknown;
    for (auto m = static_cast<unsigned>(group.first); m <= static_cast<unsigned>(group.last); ++m) {
      if (kMemberNames[m] == name) {
        member_ = static_cast<Member>(m);
        break;
      }
    }
    if (member_ == Member::Unknown) return true;
    std::uint32_t& seen_bits = seen(level_);
    if (seen_bits & bit(member_)) return fail(member_path() + ": member given twice");
    seen_bits |= bit(member_);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& e) override {
    return fail(std::string("queues: ") + e.what());
  }

  // After a successful parse: the whole list.
  std::vector<QueueRuntimeSnapshot> take() && { return std::move(out_); }
  const ReadError& error() const { return error_; }

 private:
  bool fail(ReadError error) {
    error_ = std::move(error);
    return false;
  }

  // The known members given so far in the open object of that level.
  std::uint32_t& seen(Level level) { return seen_[static_cast<std::size_t>(level)]; }

  std::string object_path(Level level) const {
    if (level == Level::Top) return "queues";
    std::string path = fmt::format("queues[{}]", index_);
    if (level == Level::Config || level == Level::RateLimit) path += ".config";
    if (level == Level::RateLimit) path += ".rate_limit";
    return path;
  }
  std::string member_path() const { return object_path(level_) + "." + std::string(name_of(member_)); }

  bool wrong_type(Found found, const char* expected) {
    const std::string where = level_ == Level::Top || level_ == Level::List ? object_path(level_) : member_path();
    return fail(fmt::format("{}: expected {}, found {}", where, expected, describe(found)));
  }

  // A value where the member in hand (or the list itself, or one of its
  // elements) is due.
  bool scalar(const Scalar& v) {
    if (skip_depth_ > 0) return true;
    switch (level_) {
      case Level::Top: return wrong_type(v.type, "an array");
      case Level::List: return wrong_type(v.type, "an object");
      default: return assign(v);
    }
  }

  bool open(Found found) {
    if (skip_depth_ > 0 || ((level_ == Level::Snapshot || level_ == Level::Config || level_ == Level::RateLimit) &&
                            member_ == Member::Unknown)) {
      ++skip_depth_;  // a value of an unknown member, skipped whole
      return true;
    }
    const bool object = found == Found::Object;
    switch (level_) {
      case Level::Top:
        if (object) return wrong_type(found, "an array");
        level_ = Level::List;
        return true;
      case Level::List:
        if (!object) return wrong_type(found, "an object");
        current_ = QueueRuntimeSnapshot{};
        seen(Level::Snapshot) = 0;
        level_ = Level::Snapshot;
        return true;
      default:
        break;
    }
    if (object && member_ == Member::Config) {
      seen(Level::Config) = 0;
      level_ = Level::Config;
      return true;
    }
    if (object && member_ == Member::RateLimit) {
      current_.config.rate_limit.emplace();
      seen(Level::RateLimit) = 0;
      level_ = Level::RateLimit;
      return true;
    }
    return assign({.type = found});  // an object or array where a scalar is due
  }

  template <class T>
  bool read_unsigned(const Scalar& v, T& out) {
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.type == Found::Unsigned) {
      if (v.unsigned_value > max) {
        return fail(fmt::format("{}: {} is out of range 0..{}", member_path(), v.unsigned_value, max));
      }
      out = static_cast<T>(v.unsigned_value);
      return true;
    }
    if (v.type == Found::Negative) {
      return fail(fmt::format("{}: {} is out of range 0..{}", member_path(), v.negative_value, max));
    }
    return wrong_type(v.type, "an unsigned integer");
  }
  template <class T>
  bool read_optional_unsigned(const Scalar& v, std::optional<T>& out) {
    if (v.type == Found::Null) return true;
    T value{};
    if (!read_unsigned(v, value)) return false;
    out = value;
    return true;
  }

  bool assign(const Scalar& v) {
    auto& config = current_.config;
    switch (member_) {
      case Member::Queue:
        if (v.type != Found::String) return wrong_type(v.type, "a string");
        current_.queue = std::move(*v.text);
        return true;
      case Member::InFlight: return read_unsigned(v, current_.in_flight);
      case Member::OverflowHeld: return read_optional_unsigned(v, current_.overflow_held);
      case Member::Config: return wrong_type(v.type, "an object");
      case Member::Mode:
        if (v.type != Found::String) return wrong_type(v.type, "a string");
        if (*v.text == "hard_reserved") {
          config.mode = QueueRuntimeMode::HardReserved;
        } else if (*v.text == "weighted") {
          config.mode = QueueRuntimeMode::Weighted;
        } else {
          return fail(fmt::format("{}: unknown mode {} (expected hard_reserved or weighted)", member_path(),
                                  Json(*v.text).dump()));
        }
        return true;
      case Member::MaxWorkers: return read_optional_unsigned(v, config.max_workers);
      case Member::MinWorkers: return read_optional_unsigned(v, config.min_workers);
      case Member::Weight: return read_optional_unsigned(v, config.weight);
      case Member::GlobalMaxWorkers: return read_optional_unsigned(v, config.global_max_workers);
      case Member::PollIntervalMs: return read_unsigned(v, config.poll_interval_ms);
      case Member::DeadlineDurationSecs: return read_unsigned(v, config.deadline_duration_secs);
      case Member::PriorityAgingIntervalSecs: return read_unsigned(v, config.priority_aging_interval_secs);
      case Member::Claimers: return read_optional_unsigned(v, config.claimers);
      case Member::ClaimBatchSize: return read_optional_unsigned(v, config.claim_batch_size);
      case Member::DlqEnabled:
        if (v.type == Found::Null) return true;
        if (v.type != Found::Boolean) return wrong_type(v.type, "a boolean");
        config.dlq_enabled = v.boolean;
        return true;
      case Member::RateLimit:
        if (v.type == Found::Null) return true;
        return wrong_type(v.type, "an object");
      case Member::MaxRate:
        switch (v.type) {
          case Found::Unsigned: config.rate_limit->max_rate = static_cast<double>(v.unsigned_value); return true;
          case Found::Negative: config.rate_limit->max_rate = static_cast<double>(v.negative_value); return true;
          case Found::Float: config.rate_limit->max_rate = v.float_value; return true;
          default: return wrong_type(v.type, "a number");
        }
      case Member::Burst: return read_unsigned(v, config.rate_limit->burst);
      case Member::Unknown: return true;
    }
    return true;
  }

  Level level_ = Level::Top;
  // The member whose value comes next, in the innermost open known object.
  Member member_ = Member::Unknown;
  // Containers open inside an unknown member's value.
  std::size_t skip_depth_ = 0;
  std::array<std::uint32_t, static_cast<std::size_t>(Level::Done) + 1> seen_{};
  std::size_t index_ = 0;  // of the list element being read
  QueueRuntimeSnapshot current_;
  std::vector<QueueRuntimeSnapshot> out_;
  ReadError error_;
};

// Hands a SAX reader the events the full parser would give it, for the
// plain text PostgreSQL writes for jsonb, several times faster than the full
// parser: strings of printable ASCII without escapes, unsigned integers of up
// to 19 digits (which fit), numbers with a fraction or an exponent, literals,
// and nesting up to kMaxDepth. Anything else (an escape, a byte outside
// printable ASCII, a sign, a leading zero, a longer integer, deeper nesting,
// any text that is not JSON) is handed back unread, and the caller parses the
// whole text with the full parser from a fresh reader: so every answer and
// every error is the full parser's own.
class PlainJsonScanner {
 public:
  PlainJsonScanner(std::string_view text, nlohmann::json_sax<Json>& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  // The reader's verdict, or nothing when the text is not plain enough.
  std::optional<bool> run() {
    const Step step = value(0);
    if (step == Step::Stopped) return false;
    if (step == Step::HandBack) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;  // text after the value
    return true;
  }

 private:
  // Ok: read and accepted; Stopped: the reader refused an event, which ends
  // the parse as it would end the full parser's.
  enum class Step { Ok, Stopped, HandBack };
  static constexpr int kMaxDepth = 32;

  static Step accepted(bool ok) { return ok ? Step::Ok : Step::Stopped; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool at(char c) {
    skip_space();
    return p_ != end_ && *p_ == c;
  }

  // At a quote: the string's text into text_.
  bool string() {
    const char* start = ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    text_.assign(start, p_);
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Step number() {
    const char* start = p_;
    if (*p_ == '0' && p_ + 1 != end_ && digit(p_[1])) return Step::HandBack;  // a leading zero
    while (p_ != end_ && digit(*p_)) ++p_;
    const char* integer_end = p_;
    bool fraction_or_exponent = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return Step::HandBack;
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return Step::HandBack;
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    if (fraction_or_exponent) {
      double v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || ptr != p_ || !std::isfinite(v)) return Step::HandBack;
      text_.assign(start, p_);
      return accepted(sax_.number_float(v, text_));
    }
    if (integer_end - start > 19) return Step::HandBack;
    std::uint64_t v = 0;
    for (const char* d = start; d != integer_end; ++d) v = v * 10 + static_cast<unsigned>(*d - '0');
    return accepted(sax_.number_unsigned(v));
  }

  Step value(int depth) {
    skip_space();
    if (p_ == end_) return Step::HandBack;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string() ? accepted(sax_.string(text_)) : Step::HandBack;
      case 't': return literal("true") ? accepted(sax_.boolean(true)) : Step::HandBack;
      case 'f': return literal("false") ? accepted(sax_.boolean(false)) : Step::HandBack;
      case 'n': return literal("null") ? accepted(sax_.null()) : Step::HandBack;
      default: return digit(*p_) ? number() : Step::HandBack;
    }
  }

  Step object(int depth) {
    if (depth == kMaxDepth) return Step::HandBack;
    ++p_;
    if (!sax_.start_object(static_cast<std::size_t>(-1))) return Step::Stopped;
    if (at('}')) {
      ++p_;
      return accepted(sax_.end_object());
    }
    while (true) {
      if (!at('"') || !string()) return Step::HandBack;
      if (!sax_.key(text_)) return Step::Stopped;
      if (!at(':')) return Step::HandBack;
      ++p_;
      if (const Step step = value(depth + 1); step != Step::Ok) return step;
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return Step::HandBack;
      ++p_;
      return accepted(sax_.end_object());
    }
  }

  Step array(int depth) {
    if (depth == kMaxDepth) return Step::HandBack;
    ++p_;
    if (!sax_.start_array(static_cast<std::size_t>(-1))) return Step::Stopped;
    if (at(']')) {
      ++p_;
      return accepted(sax_.end_array());
    }
    while (true) {
      if (const Step step = value(depth + 1); step != Step::Ok) return step;
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return Step::HandBack;
      ++p_;
      return accepted(sax_.end_array());
    }
  }

  const char* p_;
  const char* const end_;
  nlohmann::json_sax<Json>& sax_;
  std::string text_;  // the last string, key or number read
};

}  // namespace

std::string_view as_str(QueueRuntimeMode mode) {
  return mode == QueueRuntimeMode::HardReserved ? "hard_reserved" : "weighted";
}

Result<std::vector<QueueRuntimeSnapshot>, std::string> read_queue_snapshots(std::string_view json_text) {
  SnapshotReader reader;
  if (const auto read = PlainJsonScanner(json_text, reader).run()) {
    if (!*read) return Err{reader.error()};
    return std::move(reader).take();
  }
  return read_queue_snapshots_fully(json_text);
}

Result<std::vector<QueueRuntimeSnapshot>, std::string> read_queue_snapshots_fully(std::string_view json_text) {
  SnapshotReader reader;
  if (!Json::sax_parse(json_text.data(), json_text.data() + json_text.size(), &reader)) return Err{reader.error()};
  return std::move(reader).take();
}

void write_value(JsonWriter& w, const RateLimitSnapshot& r) {
  w.begin_object().key("max_rate");
  // A double in the shortest form that reads back the same, as every
  // other double of the API is written.
  if (std::isfinite(r.max_rate)) {
    w.value(Json(r.max_rate));
  } else {
    w.null();
  }
  write_member(w, "burst", r.burst);
  w.end_object();
}

void write_value(JsonWriter& w, const QueueRuntimeConfigSnapshot& c) {
  w.begin_object();
  write_member(w, "mode", as_str(c.mode));
  write_member(w, "max_workers", c.max_workers);
  write_member(w, "min_workers", c.min_workers);
  write_member(w, "weight", c.weight);
  write_member(w, "global_max_workers", c.global_max_workers);
  write_member(w, "poll_interval_ms", c.poll_interval_ms);
  write_member(w, "deadline_duration_secs", c.deadline_duration_secs);
  write_member(w, "priority_aging_interval_secs", c.priority_aging_interval_secs);
  write_member(w, "claimers", c.claimers);
  write_member(w, "claim_batch_size", c.claim_batch_size);
  write_member(w, "dlq_enabled", c.dlq_enabled);
  write_member(w, "rate_limit", c.rate_limit);
  w.end_object();
}

void write_value(JsonWriter& w, const QueueRuntimeSnapshot& s) {
  w.begin_object();
  write_member(w, "queue", s.queue);
  write_member(w, "in_flight", s.in_flight);
  write_member(w, "overflow_held", s.overflow_held);
  write_member(w, "config", s.config);
  w.end_object();
}

}  // namespace qel::admin
