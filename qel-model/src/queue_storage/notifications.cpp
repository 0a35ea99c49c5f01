// Queue notifications: one channel per logical queue, delivered when the
// caller's transaction commits and dropped when it rolls back.
#include <set>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {
namespace {

constexpr size_t kMaxChannelBytes = 63;  // NAMEDATALEN - 1

// The longest prefix of at most 63 bytes that ends on a UTF-8 character
// boundary: what LISTEN keeps of a longer name.
std::string cut_channel(std::string channel) {
  if (channel.size() <= kMaxChannelBytes) return channel;
  size_t end = kMaxChannelBytes;
  while (end > 0 && (static_cast<unsigned char>(channel[end]) & 0xC0) == 0x80) --end;
  channel.resize(end);
  return channel;
}

}  // namespace

std::string QueueStorage::queue_channel(std::string_view queue) const {
  return cut_channel("qel:" + std::string(logical_queue(queue)));
}

ModelResult<void> QueueStorage::notify_queues(db::Executor& db, std::optional<std::string_view> queue) const {
  if (!queue) return {};
  return notify_queue_list(db, {std::string(*queue)});
}

ModelResult<void> QueueStorage::notify_queue_list(db::Executor& db, const std::vector<std::string>& queues) const {
  std::set<std::string> channels;
  for (const std::string& queue : queues) channels.insert(queue_channel(queue));
  if (channels.empty()) return {};
  QEL_TRY_DB(db.query("SELECT pg_notify(channel, '') FROM unnest($1::text[]) AS channel",
                      db::Params().add(std::vector<std::string>(channels.begin(), channels.end()))));
  return {};
}

}  // namespace qel::queue_storage
