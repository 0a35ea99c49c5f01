// Unique claims of jobs held in queue storage. The claims live in the
// canonical qel.job_unique_claims for both engines; its unique index decides
// who holds a key.
#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {
namespace {

constexpr std::string_view kUniqueIndex = "idx_qel_jobs_unique";

bool claims(const std::optional<std::string>& unique_states, std::optional<JobState> state) {
  return unique_states && state && job_state::in_mask(*unique_states, *state);
}

}  // namespace

ModelResult<void> QueueStorage::sync_unique_claim(db::Executor& db, std::int64_t job_id,
                                                  const std::optional<db::Bytes>& unique_key,
                                                  const std::optional<std::string>& unique_states,
                                                  std::optional<JobState> previous,
                                                  std::optional<JobState> next) const {
  if (!unique_key) return {};
  const bool previous_claims = claims(unique_states, previous);
  const bool next_claims = claims(unique_states, next);
  if (previous_claims && !next_claims) {
    // Only the job's own claim: a key another job took meanwhile stays.
    QEL_TRY_DB(db.execute("DELETE FROM qel.job_unique_claims WHERE unique_key = $1 AND job_id = $2",
                          db::Params().add(*unique_key).add(job_id)));
  } else if (next_claims && !previous_claims) {
    // The conditional upsert touches a row only when the key is free or
    // already the job's own; no row means another job holds it.
    QEL_TRY_DB_ASSIGN(const auto affected,
                      db.execute("INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ($1, $2) "
                                 "ON CONFLICT (unique_key) DO UPDATE SET job_id = EXCLUDED.job_id "
                                 "WHERE qel.job_unique_claims.job_id = EXCLUDED.job_id",
                                 db::Params().add(*unique_key).add(job_id)));
    if (affected == 0) return Err{ModelError::UniqueConflict{std::string(kUniqueIndex)}};
  }
  return {};
}

}  // namespace qel::queue_storage
