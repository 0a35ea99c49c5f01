#include "queue_storage/lookup.h"

#include <map>
#include <mutex>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {

ModelResult<std::optional<JobRow>> find_substrate_job(db::Executor& db, const std::string& schema,
                                                      std::int64_t job_id) {
  // A handle renders its statements when built; a caller that looks up
  // many jobs builds it once per schema.
  static std::mutex mutex;
  static std::map<std::string, QueueStorage, std::less<>> handles;
  const QueueStorage* storage = nullptr;
  {
    std::lock_guard lock(mutex);
    auto found = handles.find(schema);
    if (found == handles.end()) {
      QEL_TRY_ASSIGN(auto made, QueueStorage::for_schema(schema));
      found = handles.emplace(schema, std::move(made)).first;
    }
    storage = &found->second;
  }
  return storage->find_job(db, job_id);
}

}  // namespace qel::queue_storage
