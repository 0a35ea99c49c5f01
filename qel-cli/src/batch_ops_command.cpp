/*
 * Turns the text arguments of the batch operation commands into typed values, makes one call to
 * the batch_operations service for each command and prints what comes back. Arguments are parsed
 * before a session is opened, so a malformed one is reported without touching the database. A
 * failed step leaves the function early with its error, and 0 is returned once the result has been
 * printed. Parser errors are strings and pass through plain, service errors pass through
 * from_model, and both arrive at the caller as a CommandError.
 */
#include "batch_ops_command.h"

#include <fmt/format.h>

#include <cctype>

#include "batch_operations/service.h"
#include "console.h"
#include "database.h"
#include "util/uuid_text.h"

namespace qel::cli {
namespace {

namespace bo = batch_operations;

// Gives a parser's string error the error type the run functions return. The result is taken by
// value so that a parsed spec or filter can be moved out rather than copied.
template <class T>
Result<T, CommandError> plain(Result<T, std::string> r) {
  if (!r) return Err{CommandError::message(r.error())};
  return std::move(r).value();
}

// The spec before the filter, both before any database access.
Result<std::pair<bo::BatchOperationSpec, bo::BatchOperationFilter>, CommandError> read_request(
    const BatchOpsSpecOptions& o) {
  QEL_TRY_ASSIGN(auto spec, plain(bo::parse_batch_operation_spec(o.op_kind, o.spec)));
  QEL_TRY_ASSIGN(auto filter, plain(bo::parse_batch_operation_filter(o.filter)));
  return std::pair{std::move(spec), std::move(filter)};
}

}  // namespace

// Also called by uuid_value in cli.cpp, where the error text becomes the usage error. The options
// keep the ID as text, so get and cancel parse it a second time here.
Result<db::Uuid, std::string> parse_uuid_argument(const std::string& text) {
  // The hyphenated form, or the 32 digits alone; any case.
  auto id = util::parse_uuid(text, util::UuidForms::Plain);
  if (!id) return Err{"invalid UUID: " + text};
  return *id;
}

CommandResult run_batch_ops_list(const BatchOpsListOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto state, plain(bo::parse_batch_operation_state(o.state)));
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto ops, from_model(bo::list(session.get(), state, o.limit)));
  if (o.json) {
    print_json_lines(ops, [](std::string& out, const bo::BatchOperation& op) { out += dump_compact(op.to_json()); });
    return 0;
  }
  // With no matching rows this still prints an array, an empty one, so a reader of the output can
  // parse it without a special case.
  Json out = Json::array();
  for (const auto& op : ops) out.push_back(op.to_json());
  print_json(out);
  return 0;
}

CommandResult run_batch_ops_get(const std::string& id, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto uuid, plain(parse_uuid_argument(id)));
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto op, from_model(bo::get(session.get(), uuid)));
  print_json(op.to_json());
  return 0;
}

CommandResult run_batch_ops_preview(const BatchOpsSpecOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto request, read_request(o));
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  // read_request returns the spec first and the filter second, while the service wants the filter
  // first, hence second before first.
  QEL_TRY_ASSIGN(auto preview, from_model(bo::preview(session.get(), request.second, request.first)));
  fmt::print("{}\n", preview.serialize_pretty());
  return 0;
}

CommandResult run_batch_ops_submit(const BatchOpsSubmitOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto request, read_request(o.spec));
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto op,
                 from_model(bo::submit(session.get(), request.second, request.first, o.submitted_by, o.all)));
  print_json(op.to_json());
  return 0;
}

CommandResult run_batch_ops_cancel(const std::string& id, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto uuid, plain(parse_uuid_argument(id)));
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto op, from_model(bo::cancel(session.get(), uuid)));
  print_json(op.to_json());
  return 0;
}

CommandResult run_batch_ops_purge(const BatchOpsPurgeOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto before, plain(parse_rfc3339(o.before)));
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto deleted, from_model(bo::prune(session.get(), before, o.limit)));
  fmt::print("Purged {} batch operations.\n", deleted);
  return 0;
}

}  // namespace qel::cli
