// Reading, normalising and vetting a database's recorded schema version.
#pragma once

#include <cstdint>

#include "db/connection.h"
#include "error.h"

namespace qel::migrations {

// The one newer version this program still works with, when every
// substrate's cursor authority is "columns".
inline constexpr std::int32_t kForwardCompatibleVersion = 43;

// The recorded schema version: 0 without the schema or its version table,
// else the highest recorded version. A history numbered by older releases is
// renumbered in place (in one transaction). A version newer than this program
// is refused with SchemaNotMigrated unless it is the known compatible one.
// Every failed probe is an error: guessing "missing" could delete history.
ModelResult<std::int32_t> current_version(db::Connection& conn);

// The same answer without writing anything: a legacy history is reported as
// the version it would be renumbered to, and left as it is. For readers that
// do not hold the migration lock (`migrate --pending`).
ModelResult<std::int32_t> read_version(db::Connection& conn);

// The recorded version of the program's own schema: 0 without the schema or
// its version table. Only this program writes that history, so nothing is
// renumbered; a newer version is reported as it is.
ModelResult<std::int32_t> admin_version(db::Connection& conn);

}  // namespace qel::migrations
