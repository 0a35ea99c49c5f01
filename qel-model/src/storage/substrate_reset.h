// Whether a substrate schema may be dropped and re-installed from scratch.
// Dropping with CASCADE takes every object in the schema along, so only a
// schema that is a substrate and that no transition relies on may go.
#pragma once

#include <optional>
#include <string>

#include "db/executor.h"
#include "error.h"

namespace qel::storage {

// The refusals that the name alone decides, without the database: qel (the
// default substrate shares its schema with the canonical tables) and public.
std::optional<std::string> reset_refusal_by_name(const std::string& schema);

// The reason `schema` must not be dropped, or none when it may. Refused:
// those by name; the active substrate (state row or routing marker); the substrate
// the transition targets; a schema that exists and is not a substrate. A
// schema that does not exist may be "dropped".
//
// Run it on the transaction that then drops the schema: it holds a share
// lock on the transition state row until that transaction ends, so that no
// prepare, enter, finalize or abort can name the schema in between.
ModelResult<std::optional<std::string>> substrate_reset_refusal(db::Executor& tx, const std::string& schema);

}  // namespace qel::storage
