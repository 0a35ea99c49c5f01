/*
 * Decodes fourteen job columns by name through read_record, stopping at the first that fails, so
 * the caller gets either a complete record or an error; unique_states has to be among the selected
 * columns even where it is NULL.
 */
#include "queue_storage/internal/job_fields.h"

#include "queue_storage/internal/record_reader.h"

namespace qel::queue_storage {

db::DbResult<JobFields> JobFields::from_row(const db::Row& row) {
  using R = JobFields;
  return read_record<R>(
      row, column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue), column("args", &R::args),
      column("priority", &R::priority), column("attempt", &R::attempt), column("run_lease", &R::run_lease),
      column("max_attempts", &R::max_attempts), column("run_at", &R::run_at), column("attempted_at", &R::attempted_at),
      column("created_at", &R::created_at), column("unique_key", &R::unique_key),
      column("unique_states", &R::unique_states), column("payload", &R::payload));
}

}  // namespace qel::queue_storage
