// Lanes (queue, priority, enqueue shard) and queue stripes.
#include <fmt/format.h>

#include <charconv>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {
namespace {

db::Params lane_params(std::string_view queue, std::int16_t priority, std::int16_t enqueue_shard) {
  return db::Params().add(queue).add(priority).add(enqueue_shard);
}

// An unsigned decimal as a stripe index: digits, optionally after one "+",
// at most the largest 64-bit unsigned value.
bool is_stripe_index(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_stripe_name(std::string_view name) {
  const size_t mark = name.rfind('#');
  return mark != std::string_view::npos && is_stripe_index(name.substr(mark + 1));
}

}  // namespace

ModelResult<void> QueueStorage::ensure_lane(db::Executor& db, std::string_view queue, std::int16_t priority,
                                            std::int16_t enqueue_shard) const {
  LaneKey key{std::string(queue), priority, enqueue_shard};
  if (lane_known(key)) {
    // The set is a hint: the rows may have gone since (a rolled-back
    // creation, or another process), so it is confirmed first.
    QEL_TRY_DB_ASSIGN(
        const bool exists,
        db.query_scalar<bool>(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE queue = $1 AND priority = $2 "
                                          "AND enqueue_shard = $3)",
                                          qualified("queue_enqueue_heads")),
                              lane_params(queue, priority, enqueue_shard)));
    if (exists) return {};
    forget_lane(key);
  }
  return create_lane(db, queue, priority, enqueue_shard);
}

ModelResult<void> QueueStorage::create_lane(db::Executor& db, std::string_view queue, std::int16_t priority,
                                            std::int16_t enqueue_shard) const {
  // Every creator of the lane takes this key (worker runtimes and the SQL
  // producers too), so the sequences are created once.
  const std::string lock_key = fmt::format("{}:{}:{}:{}", schema(), queue, priority, enqueue_shard);
  QEL_TRY_DB(db.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", db::Params().add(lock_key)));
  QEL_TRY_DB(db.execute(fmt::format("INSERT INTO {} (queue, priority) VALUES ($1, $2) "
                                    "ON CONFLICT (queue, priority) DO NOTHING",
                                    qualified("queue_lanes")),
                        db::Params().add(queue).add(priority)));
  for (const char* heads : {"queue_enqueue_heads", "queue_claim_heads"}) {
    QEL_TRY_DB(db.execute(fmt::format("INSERT INTO {} (queue, priority, enqueue_shard) VALUES ($1, $2, $3) "
                                      "ON CONFLICT (queue, priority, enqueue_shard) DO NOTHING",
                                      qualified(heads)),
                          lane_params(queue, priority, enqueue_shard)));
  }
  QEL_TRY_DB(db.query(fmt::format("SELECT {}.ensure_lane_sequences($1, $2, $3)", sql_schema_),
                      lane_params(queue, priority, enqueue_shard)));
  // Added before the caller commits; after a rollback the next ensure_lane
  // finds the rows missing and creates them again.
  remember_lane(LaneKey{std::string(queue), priority, enqueue_shard});
  return {};
}

std::vector<std::string> QueueStorage::stripe_names(std::string_view queue) const {
  if (config_.queue_stripe_count <= 1 || is_stripe_name(queue)) return {std::string(queue)};
  std::vector<std::string> names;
  names.reserve(config_.queue_stripe_count);
  for (std::uint32_t i = 0; i < config_.queue_stripe_count; ++i) names.push_back(fmt::format("{}#{}", queue, i));
  return names;
}

std::string_view QueueStorage::logical_queue(std::string_view name) const {
  if (config_.queue_stripe_count <= 1 || !is_stripe_name(name)) return name;
  return name.substr(0, name.rfind('#'));
}

}  // namespace qel::queue_storage
