// Whether a substrate schema may be dropped and re-installed from scratch.
// Dropping with CASCADE takes every object in the schema along, so only a
// schema that is a substrate and that no transition relies on may go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "db/error.h"
#include "db/executor.h"
#include "db/pool.h"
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

// A substrate to install or refresh: its schema and slot counts, and whether
// an existing schema of that name is dropped first.
struct SubstrateInstall {
  std::string schema;
  std::uint32_t queue_slot_count = 16;
  std::uint32_t lease_slot_count = 8;
  bool reset = false;
};

// Why an install did not happen or did not finish: a refusal of the reset
// (its text), or the failure of a step, as that step reported it.
struct SubstrateInstallFailure {
  std::variant<std::string, ModelError, db::DbError> cause;
  // The reset dropped the schema and the install that followed failed, so
  // the schema does not exist now.
  bool dropped_and_not_installed = false;
};

// Installs or refreshes the substrate, whatever engine holds the jobs now
// (routing is not changed). With reset, the refusals by name come first,
// then the schema is dropped in a transaction of its own, after the
// refusals that keep a live or foreign schema; the install takes its own.
Result<void, SubstrateInstallFailure> install_substrate(db::Pool& pool, const SubstrateInstall& request);

}  // namespace qel::storage
