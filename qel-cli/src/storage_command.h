// `qel storage`: the readiness report and the moves of the storage
// transition. Each subcommand is a plain options struct; the command tree
// fills them, and run_storage carries them out on the command's pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "command_error.h"
#include "db/pool.h"

namespace qel::cli {

struct StorageStatusCommand {};
struct StoragePrepareCommand {
  std::string engine;
  std::optional<std::string> details;  // a JSON document of any kind
};
struct StoragePrepareQueueStorageSchemaCommand {
  std::string schema = "qel";
  std::uint32_t queue_slot_count = 16;
  std::uint32_t lease_slot_count = 8;
  bool reset = false;
};
struct StorageAbortCommand {};
struct StorageEnterMixedTransitionCommand {};
struct StorageFinalizeCommand {
  bool check = false;
  // Absent: no --wait. Empty: --wait without a value (no cap).
  std::optional<std::string> wait;
};
struct StorageRebuildTerminalCountersCommand {};

using StorageCommand =
    std::variant<StorageStatusCommand, StoragePrepareCommand, StoragePrepareQueueStorageSchemaCommand,
                 StorageAbortCommand, StorageEnterMixedTransitionCommand, StorageFinalizeCommand,
                 StorageRebuildTerminalCountersCommand>;

// The exit status: 0, or 2 when `finalize --check` finds blockers or
// `finalize --wait` reaches its cap, or 130 when an interrupt stopped the
// wait (nothing changed); the report and those verdicts are printed here.
CommandResult run_storage(const StorageCommand& command, db::Pool& pool);

}  // namespace qel::cli
