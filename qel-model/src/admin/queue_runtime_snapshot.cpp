#include "admin/queue_runtime_snapshot.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

namespace qel::admin {
namespace {

using ReadError = std::string;
template <class T>
using Read = Result<T, ReadError>;

// The parser keeps the last of two equal keys silently; the worker's format
// has no such objects, so a repeated member is refused. The callback sees
// every key as it is read and tracks where it is for the message.
class DuplicateKeyCheck {
 public:
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames_.push_back(Frame{true});
        break;
      case Json::parse_event_t::array_start:
        frames_.push_back(Frame{false});
        break;
      case Json::parse_event_t::key: {
        auto& top = frames_.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second && !error_) error_ = path() + ": member given twice";
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        element_done();
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  }

  const std::optional<ReadError>& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys{};
    std::string key{};
    std::size_t index = 0;
  };

  void element_done() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  std::string path() const {
    std::string p = "queues";
    for (const auto& f : frames_) p += f.object ? "." + f.key : fmt::format("[{}]", f.index);
    return p;
  }

  std::vector<Frame> frames_;
  std::optional<ReadError> error_;
};

const char* json_type(const Json& v) {
  if (v.is_number_float()) return "a floating-point number";
  if (v.is_number_unsigned()) return "an unsigned integer";
  if (v.is_number_integer()) return "a negative integer";
  return v.type_name();
}

ReadError wrong_type(const std::string& path, const Json& v, const char* expected) {
  return fmt::format("{}: expected {}, found {}", path, expected, json_type(v));
}

// One object of the stored value, read member by member.
class Object {
 public:
  Object(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

  static Read<Object> of(const Json& value, const std::string& path) {
    if (!value.is_object()) return Err{wrong_type(path, value, "an object")};
    return Object(value, path);
  }

  std::string path_of(std::string_view name) const { return path_ + "." + std::string(name); }

  // The member's value; nullptr when it is absent, or null and optional.
  Read<const Json*> get(std::string_view name, bool required) const {
    auto it = value_.find(std::string(name));
    if (it == value_.end()) {
      if (required) return Err{fmt::format("{}: missing member `{}`", path_, name)};
      return static_cast<const Json*>(nullptr);
    }
    if (it->is_null() && !required) return static_cast<const Json*>(nullptr);
    return &*it;
  }

  template <class T>
  Read<T> unsigned_member(std::string_view name) const {
    QEL_TRY_ASSIGN(const Json* v, get(name, true));
    return to_unsigned<T>(*v, path_of(name));
  }
  template <class T>
  Read<std::optional<T>> optional_unsigned(std::string_view name) const {
    QEL_TRY_ASSIGN(const Json* v, get(name, false));
    if (!v) return std::optional<T>{};
    QEL_TRY_ASSIGN(T value, to_unsigned<T>(*v, path_of(name)));
    return std::optional<T>(value);
  }

  template <class T>
  static Read<T> to_unsigned(const Json& v, const std::string& path) {
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > max) return Err{fmt::format("{}: {} is out of range 0..{}", path, u, max)};
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) return Err{fmt::format("{}: {} is out of range 0..{}", path, v.get<std::int64_t>(), max)};
    return Err{wrong_type(path, v, "an unsigned integer")};
  }

 private:
  const Json& value_;
  std::string path_;
};

Read<QueueRuntimeMode> read_mode(const Json& v, const std::string& path) {
  if (!v.is_string()) return Err{wrong_type(path, v, "a string")};
  const auto& text = v.get_ref<const std::string&>();
  if (text == "hard_reserved") return QueueRuntimeMode::HardReserved;
  if (text == "weighted") return QueueRuntimeMode::Weighted;
  return Err{fmt::format("{}: unknown mode {} (expected hard_reserved or weighted)", path, Json(text).dump())};
}

Read<std::optional<RateLimitSnapshot>> read_rate_limit(const Object& config) {
  QEL_TRY_ASSIGN(const Json* v, config.get("rate_limit", false));
  if (!v) return std::optional<RateLimitSnapshot>{};
  QEL_TRY_ASSIGN(auto limit, Object::of(*v, config.path_of("rate_limit")));
  RateLimitSnapshot out;
  QEL_TRY_ASSIGN(const Json* rate, limit.get("max_rate", true));
  if (!rate->is_number()) return Err{wrong_type(limit.path_of("max_rate"), *rate, "a number")};
  out.max_rate = rate->get<double>();
  QEL_TRY_ASSIGN(out.burst, limit.unsigned_member<std::uint32_t>("burst"));
  return std::optional<RateLimitSnapshot>(out);
}

Read<QueueRuntimeConfigSnapshot> read_config(const Json& value, const std::string& path) {
  QEL_TRY_ASSIGN(auto config, Object::of(value, path));
  QueueRuntimeConfigSnapshot out;
  QEL_TRY_ASSIGN(const Json* mode, config.get("mode", true));
  QEL_TRY_ASSIGN(out.mode, read_mode(*mode, config.path_of("mode")));
  QEL_TRY_ASSIGN(out.max_workers, config.optional_unsigned<std::uint32_t>("max_workers"));
  QEL_TRY_ASSIGN(out.min_workers, config.optional_unsigned<std::uint32_t>("min_workers"));
  QEL_TRY_ASSIGN(out.weight, config.optional_unsigned<std::uint32_t>("weight"));
  QEL_TRY_ASSIGN(out.global_max_workers, config.optional_unsigned<std::uint32_t>("global_max_workers"));
  QEL_TRY_ASSIGN(out.poll_interval_ms, config.unsigned_member<std::uint64_t>("poll_interval_ms"));
  QEL_TRY_ASSIGN(out.deadline_duration_secs, config.unsigned_member<std::uint64_t>("deadline_duration_secs"));
  QEL_TRY_ASSIGN(out.priority_aging_interval_secs,
                 config.unsigned_member<std::uint64_t>("priority_aging_interval_secs"));
  QEL_TRY_ASSIGN(out.claimers, config.optional_unsigned<std::uint16_t>("claimers"));
  QEL_TRY_ASSIGN(out.claim_batch_size, config.optional_unsigned<std::uint64_t>("claim_batch_size"));
  QEL_TRY_ASSIGN(const Json* dlq, config.get("dlq_enabled", false));
  if (dlq) {
    if (!dlq->is_boolean()) return Err{wrong_type(config.path_of("dlq_enabled"), *dlq, "a boolean")};
    out.dlq_enabled = dlq->get<bool>();
  }
  QEL_TRY_ASSIGN(out.rate_limit, read_rate_limit(config));
  return out;
}

Read<QueueRuntimeSnapshot> read_snapshot(const Json& value, const std::string& path) {
  QEL_TRY_ASSIGN(auto snapshot, Object::of(value, path));
  QueueRuntimeSnapshot out;
  QEL_TRY_ASSIGN(const Json* queue, snapshot.get("queue", true));
  if (!queue->is_string()) return Err{wrong_type(snapshot.path_of("queue"), *queue, "a string")};
  out.queue = queue->get<std::string>();
  QEL_TRY_ASSIGN(out.in_flight, snapshot.unsigned_member<std::uint32_t>("in_flight"));
  QEL_TRY_ASSIGN(out.overflow_held, snapshot.optional_unsigned<std::uint32_t>("overflow_held"));
  QEL_TRY_ASSIGN(const Json* config, snapshot.get("config", true));
  QEL_TRY_ASSIGN(out.config, read_config(*config, snapshot.path_of("config")));
  return out;
}

}  // namespace

std::string_view as_str(QueueRuntimeMode mode) {
  return mode == QueueRuntimeMode::HardReserved ? "hard_reserved" : "weighted";
}

Result<std::vector<QueueRuntimeSnapshot>, std::string> read_queue_snapshots(std::string_view json_text) {
  DuplicateKeyCheck duplicates;
  Json root;
  try {
    root = Json::parse(json_text, std::ref(duplicates));
  } catch (const Json::exception& e) {
    return Err{std::string("queues: ") + e.what()};
  }
  if (duplicates.error()) return Err{*duplicates.error()};
  if (!root.is_array()) return Err{wrong_type("queues", root, "an array")};
  std::vector<QueueRuntimeSnapshot> out;
  out.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    QEL_TRY_ASSIGN(auto snapshot, read_snapshot(root[i], fmt::format("queues[{}]", i)));
    out.push_back(std::move(snapshot));
  }
  return out;
}

Json to_json(const QueueRuntimeConfigSnapshot& c) {
  Json rate_limit = nullptr;
  if (c.rate_limit) {
    rate_limit = Json::object();
    rate_limit["max_rate"] = std::isfinite(c.rate_limit->max_rate) ? Json(c.rate_limit->max_rate) : Json(nullptr);
    rate_limit["burst"] = c.rate_limit->burst;
  }
  Json out = Json::object();
  out["mode"] = std::string(as_str(c.mode));
  out["max_workers"] = optional_json(c.max_workers);
  out["min_workers"] = optional_json(c.min_workers);
  out["weight"] = optional_json(c.weight);
  out["global_max_workers"] = optional_json(c.global_max_workers);
  out["poll_interval_ms"] = c.poll_interval_ms;
  out["deadline_duration_secs"] = c.deadline_duration_secs;
  out["priority_aging_interval_secs"] = c.priority_aging_interval_secs;
  out["claimers"] = optional_json(c.claimers);
  out["claim_batch_size"] = optional_json(c.claim_batch_size);
  out["dlq_enabled"] = optional_json(c.dlq_enabled);
  out["rate_limit"] = std::move(rate_limit);
  return out;
}

Json to_json(const QueueRuntimeSnapshot& s) {
  Json out = Json::object();
  out["queue"] = s.queue;
  out["in_flight"] = s.in_flight;
  out["overflow_held"] = optional_json(s.overflow_held);
  out["config"] = to_json(s.config);
  return out;
}

Json to_json(const std::vector<QueueRuntimeSnapshot>& snapshots) {
  Json out = Json::array();
  for (const auto& s : snapshots) out.push_back(to_json(s));
  return out;
}

}  // namespace qel::admin
