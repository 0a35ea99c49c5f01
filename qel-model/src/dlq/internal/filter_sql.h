// The conditions by which a ListDlqFilter selects dlq_entries rows, shared
// by the statements that read and delete by filter. Parameters: $1 kind,
// $2 queue, $3 tag, $4 before_id, $5 before_dlq_at.
#pragma once

#include "db/params.h"
#include "queue_storage/dlq_row.h"

namespace qel::dlq {

// The keyset cursor: below before_id, below before_dlq_at, or, with both,
// below the pair (dlq_at, job_id), so that a page continues after the
// last row of the one before it.
inline constexpr const char* kFilterConditions =
    "($1::text IS NULL OR kind = $1) AND ($2::text IS NULL OR queue = $2) "
    "AND ($3::text IS NULL OR payload -> 'tags' ? $3) AND ("
    "($4::bigint IS NULL AND $5::timestamptz IS NULL) "
    "OR ($5::timestamptz IS NULL AND job_id < $4) "
    "OR ($4::bigint IS NULL AND dlq_at < $5) "
    "OR ((dlq_at, job_id) < ($5, $4)))";

inline db::Params filter_params(const ListDlqFilter& filter) {
  return db::Params().add(filter.kind).add(filter.queue).add(filter.tag).add(filter.before_id).add(
      filter.before_dlq_at);
}

}  // namespace qel::dlq
