// The one file that includes CLI11: it builds the command tree, fills each
// command's options struct and hands it to the command's run function.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "audited.h"
#include "auth_command.h"
#include "batch_ops_command.h"
#include "command_error.h"
#include "cron_command.h"
#include "database.h"
#include "dlq_command.h"
#include "duration.h"
#include "job_command.h"
#include "logging.h"
#include "migrate_command.h"
#include "queue_command.h"
#include "serve_command.h"
#include "storage_command.h"
#include "suggest.h"

namespace qel::cli {
namespace {

// From the build (the project's version), so that it is written once.
constexpr const char* kVersion = QEL_VERSION;
// The dash is spelled as its three UTF-8 bytes, so the text does not depend on the encoding of the
// source. The space after \x94 matters: a hexadecimal escape runs on for as long as hexadecimal
// digits follow it.
constexpr const char* kAbout = "Qel \xE2\x80\x94 Postgres-native background job queue";

// One row of kGroups. Tree's constructor compares name with fixed words to choose the function
// that fills the group, so a new row also needs a line there; without it the group offers nothing
// but its help subcommand.
struct Group {
  const char* name;
  const char* about;
};

// The command words that group subcommands.
constexpr Group kGroups[] = {
    {"job", "Job management"},
    {"queue", "Queue management"},
    {"cron", "Cron/periodic job management"},
    {"storage", "Storage transition management"},
    {"dlq", "Dead Letter Queue management"},
    {"batch-ops", "Durable batch operation management"},
    {"serve", "Start the web UI server"},
    {"callbacks", "Callback receiver subcommands"},
    {"auth", "Principals and tokens of the admin server"},
    {"audit", "The audit trail of operator actions"},
};

// Unlike the groups, migrate has no subcommands, so it gets no entry in Subcommands: Tree keeps
// the returned pointer and run asks it directly whether it was parsed.
CLI::App* add_migrate(CLI::App& app, MigrateOptions& o) {
  auto* cmd = app.add_subcommand("migrate", "Run database migrations");
  cmd->add_option("--extract-to", o.extract_to, "Extract migration SQL to a directory instead of applying")
      ->option_text("<EXTRACT_TO>");
  cmd->add_flag("--sql", o.sql, "Print migration SQL to stdout instead of applying");
  auto* from = cmd->add_option("--from", o.from, "Only include migrations after this version (exclusive)")
                   ->option_text("<FROM>");
  auto* to = cmd->add_option("--to", o.to, "Only include migrations up to this version (inclusive)")
                 ->option_text("<TO>");
  auto* version = cmd->add_option("--version", o.version, "Show a single migration version")
                      ->option_text("<VERSION>");
  auto* pending = cmd->add_flag("--pending", o.pending, "Auto-detect: from=current DB version, to=latest");
  // An exclusion in CLI11 holds in both directions, so stating it on one option is enough. As a
  // result --version cannot be combined with --from, --to or --pending, and --pending cannot be
  // combined with --from, whose value it supplies itself. --pending together with --to remains
  // allowed, as does --from with --to.
  version->excludes(from)->excludes(to);
  pending->excludes(from)->excludes(version);
  return cmd;
}

using Url = std::optional<std::string>;

constexpr const char* kJsonHelp =
    "Write each row as one JSON object on a line of its own (JSON lines), instead of the table";

// --json on a command that prints a table.
void add_json_flag(CLI::App* cmd, bool& json) { cmd->add_flag("--json", json, kJsonHelp); }
// A subcommand of a group and what runs it.
using Runner = std::function<CommandResult(const Url&)>;

// Links the parser's commands to the code that carries them out. The add_* functions fill it while
// the tree is built; after the parse, run looks for the entry that was parsed and calls its
// runner. The storage and server commands are kept outside it, in StorageTree and ServeTree.
struct Subcommands {
  std::vector<std::pair<CLI::App*, Runner>> entries;
  // The commands that change the queue: they leave an audit row.
  std::set<const CLI::App*> actions;

  void add(CLI::App* cmd, Runner run) { entries.emplace_back(cmd, std::move(run)); }
  // Registers the command in both containers. Being in actions alone would not make it run, and
  // being in entries alone makes run call it directly, without run_audited around it.
  void act(CLI::App* cmd, Runner run) {
    actions.insert(cmd);
    add(cmd, std::move(run));
  }
};

// An audit row's action and target for a command: "dlq.purge" and the
// arguments given ({"queue": "mail", "all": true}).
std::string audit_action(const CLI::App* cmd) {
  // Needs a command below a group, since the parent of the root is null. For storage commands the
  // same rule gives names such as "storage.finalize".
  return cmd->get_parent()->get_name() + "." + cmd->get_name();
}

// Reads what the parser recorded, not the options structs, so a default that was not typed does
// not appear: `dlq move --kind mail` gives {"kind": "mail"} with no reason. It must therefore run
// before the parse state is cleared, as print_help_request does.
Json audit_target(const CLI::App* cmd) {
  Json target = Json::object();
  for (const CLI::Option* option : cmd->get_options()) {
    if (option->count() == 0 || option->get_name() == "--help") continue;
    // With these arguments get_name joins all the option names with commas. The audited commands
    // give each option a single name, so "--older-than" style names lose their leading dashes and
    // become the key; an option with a short form as well would get both names in its key.
    std::string name = option->get_name(false, true);
    while (name.starts_with('-')) name.erase(0, 1);
    // Positional names are declared in capitals, so "QUEUE" becomes "queue" and matches the key
    // that a --queue option gives. The parameter is unsigned char because std::tolower is
    // undefined for negative values other than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto& given = option->results();
    // A flag has type size 0 and takes no value, so it is recorded as a JSON true. Values of other
    // options stay the strings that were typed: `job cancel 42` gives {"id": "42"}, not a number.
    if (option->get_type_size() == 0) {
      target[name] = true;
    } else if (given.size() == 1) {
      target[name] = given.front();
    } else {
      target[name] = given;
    }
  }
  return target;
}

// A whole number of T's range, so that a value beyond it is a usage error
// rather than a wrapped or saturated one.
template <class T>
CLI::Validator integer_value() {
  // CLI11 takes an empty string from a validator as acceptance and a non-empty one as the error
  // message. The value parsed here is thrown away; CLI11 converts the text again when it fills the
  // bound variable, so T has to be the type of that variable for the range check to mean anything.
  return CLI::Validator(
      [](std::string& text) {
        // CLI11's own conversion reads hexadecimal and blanks and quietly
        // saturates an overflowing value; a leading "+" is still accepted.
        std::string_view digits = text;
        // std::from_chars does not accept a plus sign, so it is removed first: "+5" is checked as
        // "5". In "+-5" it is kept, which makes from_chars fail, where removing it would let the
        // text pass as -5. A lone "+" is kept too and fails likewise.
        if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
        T value{};
        const char* end = digits.data() + digits.size();
        auto [ptr, ec] = std::from_chars(digits.data(), end, value);
        // ec catches text with no leading number and values beyond T: "40000" is out of range for
        // std::int16_t, whose largest value is 32767. ptr catches a number followed by something
        // else: "12abc" stops at "a" and "0x10" stops at "x". For an unsigned T, "-1" fails as
        // well, since from_chars then accepts no minus sign.
        if (digits.empty() || ec != std::errc() || ptr != end) {
          return "invalid value '" + text + "': not a whole number in range";
        }
        return std::string();
      },
      "INT");
}

// dump, retry and cancel share id, which works because run carries out a single entry for each
// invocation.
struct JobOptions {
  std::int64_t id = 0;
  JobDumpRunOptions dump_run;
  std::int16_t attempt = 0;
  JobRetryFailedOptions retry_failed;
  std::string discard_kind;
  JobListOptions list;
};

// The runners capture o by reference and read it when run calls them, after the parse has filled
// it; a copy made here would hold the defaults. For the same reason o must outlive subs, which
// Tree ensures by owning both. The other add_* functions follow the same pattern.
void add_job(CLI::App& group, JobOptions& o, Subcommands& subs) {
  auto* dump = group.add_subcommand("dump", "Dump a single job as a detailed JSON inspection snapshot");
  dump->add_option("ID", o.id)->required()->check(integer_value<std::int64_t>());
  subs.add(dump, [&o](const Url& url) { return run_job_dump(o.id, url); });

  auto* dump_run = group.add_subcommand("dump-run", "Dump one attempt as a detailed JSON inspection snapshot");
  dump_run->add_option("ID", o.dump_run.id)->required()->check(integer_value<std::int64_t>());
  auto* attempt = dump_run->add_option("--attempt", o.attempt, "Attempt number to inspect. Defaults to the current attempt")
                      ->option_text("<ATTEMPT>")
                      ->check(integer_value<std::int16_t>());
  subs.add(dump_run, [&o, attempt](const Url& url) {
    // The parsed number goes into a variable of its own, whose 0 cannot tell "not given" from
    // "given as 0". Asking the option's count does, so without --attempt the field in dump_run
    // keeps its initial state and the current attempt is shown.
    if (attempt->count() > 0) o.dump_run.attempt = o.attempt;
    return run_job_dump_run(o.dump_run, url);
  });

  auto* retry = group.add_subcommand("retry", "Retry a failed or cancelled job");
  retry->add_option("ID", o.id)->required()->check(integer_value<std::int64_t>());
  subs.act(retry, [&o](const Url& url) { return run_job_retry(o.id, url); });

  auto* cancel = group.add_subcommand("cancel", "Cancel a job");
  cancel->add_option("ID", o.id)->required()->check(integer_value<std::int64_t>());
  subs.act(cancel, [&o](const Url& url) { return run_job_cancel(o.id, url); });

  auto* retry_failed = group.add_subcommand("retry-failed", "Retry all failed jobs by kind or queue");
  auto* kind = retry_failed->add_option("--kind", o.retry_failed.kind)->option_text("<KIND>");
  auto* queue = retry_failed->add_option("--queue", o.retry_failed.queue)->option_text("<QUEUE>");
  // Rules out giving both; the callback below rules out giving neither. Together they leave
  // exactly one of the two filters.
  kind->excludes(queue);
  // One of the two is required; a stated requirement would change the
  // command's help text.
  retry_failed->parse_complete_callback([kind, queue] {
    // Thrown during the parse, so it reaches the ParseError handler in run and ends like CLI11's
    // own errors, with the usage and status 2, before a database is opened.
    if (kind->count() == 0 && queue->count() == 0) throw CLI::RequiredError("--kind or --queue");
  });
  subs.act(retry_failed, [&o](const Url& url) { return run_job_retry_failed(o.retry_failed, url); });

  auto* discard = group.add_subcommand("discard", "Discard failed jobs by kind");
  discard->add_option("--kind", o.discard_kind)->required()->option_text("<KIND>");
  subs.act(discard, [&o](const Url& url) { return run_job_discard(o.discard_kind, url); });

  auto* list = group.add_subcommand("list", "List jobs");
  list->add_option("--state", o.list.state)->option_text("<STATE>");
  list->add_option("--kind", o.list.kind)->option_text("<KIND>");
  list->add_option("--queue", o.list.queue)->option_text("<QUEUE>");
  list->add_option("--limit", o.list.limit, "[default: 20]")
      ->option_text("<LIMIT>")
      ->check(integer_value<std::int64_t>());
  add_json_flag(list, o.list.json);
  subs.add(list, [&o](const Url& url) { return run_job_list(o.list, url); });
}

struct QueueOptions {
  std::string queue;
  bool json = false;
};

// pause, resume and drain share o.queue, as one of them runs per invocation. They are registered
// with act and leave an audit row; stats reads and is registered with add.
void add_queue(CLI::App& group, QueueOptions& o, Subcommands& subs) {
  auto* pause = group.add_subcommand("pause", "Pause a queue");
  pause->add_option("QUEUE", o.queue)->required();
  subs.act(pause, [&o](const Url& url) { return run_queue_pause(o.queue, url); });
  auto* resume = group.add_subcommand("resume", "Resume a queue");
  resume->add_option("QUEUE", o.queue)->required();
  subs.act(resume, [&o](const Url& url) { return run_queue_resume(o.queue, url); });
  auto* drain = group.add_subcommand("drain", "Drain a queue (cancel all pending jobs)");
  drain->add_option("QUEUE", o.queue)->required();
  subs.act(drain, [&o](const Url& url) { return run_queue_drain(o.queue, url); });
  auto* stats = group.add_subcommand("stats", "Show queue statistics");
  add_json_flag(stats, o.json);
  subs.add(stats, [&o](const Url& url) { return run_queue_stats(o.json, url); });
}

struct CronOptions {
  bool json = false;
  CronRemoveOptions remove;
};

void add_cron(CLI::App& group, CronOptions& o, Subcommands& subs) {
  auto* list = group.add_subcommand("list", "List all registered cron job schedules");
  add_json_flag(list, o.json);
  subs.add(list, [&o](const Url& url) { return run_cron_list(o.json, url); });
  auto* remove = group.add_subcommand("remove", "Remove a cron job schedule by name");
  remove->add_option("NAME", o.remove.name)->required();
  subs.act(remove, [&o](const Url& url) { return run_cron_remove(o.remove, url); });
}

// name serves both remove and logout-everywhere. The two add commands have structs of their own
// because their run functions take more than a name.
struct AuthOptions {
  AuthAddUserOptions add_user;
  AuthAddTokenOptions add_token;
  AuthListOptions list;
  std::string name;
  std::int64_t token_id = 0;
};

// These commands are registered with add, so run calls their functions directly and does not wrap
// them in run_audited. The password of add-user is not an option here, so it does not show up
// among the arguments of the process.
void add_auth(CLI::App& group, AuthOptions& o, Subcommands& subs) {
  auto* add_user = group.add_subcommand(
      "add-user", "Add a principal; its password is read from the terminal, or from standard input when that is "
                  "not a terminal");
  add_user->add_option("NAME", o.add_user.name)->required();
  add_user->add_option("--role", o.add_user.role, "viewer (every read) or operator (reads and every action)")
      ->required()
      ->option_text("<ROLE>");
  subs.add(add_user, [&o](const Url& url) { return run_auth_add_user(o.add_user, url); });

  auto* add_token = group.add_subcommand("add-token", "Create a token for scripts (printed once)");
  add_token->add_option("NAME", o.add_token.name)->required();
  add_token->add_option("--label", o.add_token.label)->required()->option_text("<LABEL>");
  subs.add(add_token, [&o](const Url& url) { return run_auth_add_token(o.add_token, url); });

  auto* list = group.add_subcommand("list", "List principals and their tokens");
  add_json_flag(list, o.list.json);
  subs.add(list, [&o](const Url& url) { return run_auth_list(o.list, url); });

  auto* remove = group.add_subcommand("remove", "Remove a principal with its tokens");
  remove->add_option("NAME", o.name)->required();
  subs.add(remove, [&o](const Url& url) { return run_auth_remove(o.name, url); });

  auto* revoke = group.add_subcommand("revoke-token", "Revoke a token by id");
  revoke->add_option("ID", o.token_id)->required()->check(integer_value<std::int64_t>());
  subs.add(revoke, [&o](const Url& url) { return run_auth_revoke_token(o.token_id, url); });

  auto* logout = group.add_subcommand("logout-everywhere", "End every session of a principal");
  logout->add_option("NAME", o.name)->required();
  subs.add(logout, [&o](const Url& url) { return run_auth_logout_everywhere(o.name, url); });
}

struct AuditOptions {
  AuditListOptions list;
  AuditPruneOptions prune;
};

// Declared ahead of its definition because add_audit uses it first.
CLI::Validator duration_value();

// Both commands go through add, so reading or pruning the trail is not wrapped in run_audited.
// --older-than is checked during the parse and a bad value is a usage error with status 2; --since
// is handed to run_audit_list as it was typed.
void add_audit(CLI::App& group, AuditOptions& o, Subcommands& subs) {
  auto* list = group.add_subcommand("list", "List audit rows, newest first");
  list->add_option("--since", o.list.since, "Only rows at or after this RFC 3339 time")->option_text("<SINCE>");
  list->add_option("--principal", o.list.principal)->option_text("<PRINCIPAL>");
  list->add_option("--action", o.list.action, "e.g. job.retry, auth.login")->option_text("<ACTION>");
  list->add_option("--before-id", o.list.before_id, "Rows older than this one (the next page)")
      ->check(integer_value<std::int64_t>())
      ->option_text("<BEFORE_ID>");
  list->add_option("--limit", o.list.limit, "[default: 50]")->check(integer_value<std::int64_t>())->option_text("<LIMIT>");
  add_json_flag(list, o.list.json);
  subs.add(list, [&o](const Url& url) { return run_audit_list(o.list, url); });

  auto* prune = group.add_subcommand("prune", "Delete audit rows older than a duration");
  prune->add_option("--older-than", o.prune.older_than, "e.g. `90d`, `36h`")
      ->required()
      ->check(duration_value())
      ->option_text("<DURATION>");
  subs.add(prune, [&o](const Url& url) { return run_audit_prune(o.prune, url); });
}

// Values the parser itself checks, so that a bad one is a usage error.
CLI::Validator uuid_value() {
  // Checks and discards: the option stores the text, and run_batch_ops_get and
  // run_batch_ops_cancel parse it again with the same function. Sharing that function keeps the
  // parser from accepting an ID that the command would then refuse.
  return CLI::Validator(
      [](std::string& text) {
        auto parsed = parse_uuid_argument(text);
        return parsed ? std::string() : parsed.error();
      },
      "UUID");
}

// A date-time value read by `parse`, so that a bad one is a usage error.
CLI::Validator date_time_value(Result<Timestamp, std::string> (*parse)(std::string_view)) {
  // The reading function is a parameter because two formats are in use: batch-ops purge passes
  // parse_rfc3339 and dlq list passes parse_dlq_at_argument. The lambda copies the pointer, since
  // CLI11 keeps the validator long after this call has returned.
  return CLI::Validator(
      [parse](std::string& text) {
        auto parsed = parse(text);
        return parsed ? std::string() : "invalid date-time " + text + ": " + parsed.error();
      },
      "DATETIME");
}

struct BatchOpsOptions {
  BatchOpsListOptions list;
  std::string get_id;
  BatchOpsSpecOptions preview;
  BatchOpsSubmitOptions submit;
  std::string cancel_id;
  BatchOpsPurgeOptions purge;
};

constexpr const char* kSpecHelp = R"(JSON spec, e.g. '{"priority":1}' or '{"queue":"escalations"}')";

// Shared by preview and submit, so that a request tried with one can be repeated with the other.
// Just the example in the filter's help differs, which is why it is a parameter.
void add_spec_options(CLI::App* cmd, BatchOpsSpecOptions& o, const char* filter_help) {
  cmd->add_option("--op-kind", o.op_kind, "Operation kind: set_priority or move_queue")
      ->required()
      ->option_text("<OP_KIND>");
  cmd->add_option("--spec", o.spec, kSpecHelp)->required()->option_text("<SPEC>");
  // Leaving --filter out keeps the "{}" that BatchOpsSpecOptions starts with, so the command
  // receives parseable JSON either way. The std::string conversion is needed because two character
  // pointers cannot be joined with +.
  cmd->add_option("--filter", o.filter, std::string(filter_help) + " [default: {}]")->option_text("<FILTER>");
}

// list, get and preview change nothing and use add; submit, cancel and purge use act and leave
// audit rows such as "batch-ops.submit". A new subcommand here has to make the same choice.
void add_batch_ops(CLI::App& group, BatchOpsOptions& o, Subcommands& subs) {
  auto* list = group.add_subcommand("list", "List batch operations");
  list->add_option("--state", o.list.state)->option_text("<STATE>");
  list->add_option("--limit", o.list.limit, "[default: 20]")->check(integer_value<std::int64_t>())->option_text("<LIMIT>");
  add_json_flag(list, o.list.json);
  subs.add(list, [&o](const Url& url) { return run_batch_ops_list(o.list, url); });

  auto* get = group.add_subcommand("get", "Show one batch operation as JSON");
  get->add_option("ID", o.get_id)->required()->check(uuid_value());
  subs.add(get, [&o](const Url& url) { return run_batch_ops_get(o.get_id, url); });

  auto* preview = group.add_subcommand("preview", "Preview a batch operation without submitting it");
  add_spec_options(preview, o.preview, R"(JSON filter, e.g. '{"queue":"default"}')");
  subs.add(preview, [&o](const Url& url) { return run_batch_ops_preview(o.preview, url); });

  auto* submit = group.add_subcommand("submit", "Submit a batch operation");
  add_spec_options(submit, o.submit.spec, R"(JSON filter, e.g. '{"kind":"send_email"}')");
  // The parser does not look into the filter, so it accepts a submit without this flag. The value
  // travels to the service's submit call along with the filter.
  submit->add_flag("--all", o.submit.all, "Required when the filter is empty");
  submit->add_option("--submitted-by", o.submit.submitted_by)->option_text("<SUBMITTED_BY>");
  subs.act(submit, [&o](const Url& url) { return run_batch_ops_submit(o.submit, url); });

  auto* cancel = group.add_subcommand("cancel", "Request cancellation for a running batch operation");
  cancel->add_option("ID", o.cancel_id)->required()->check(uuid_value());
  subs.act(cancel, [&o](const Url& url) { return run_batch_ops_cancel(o.cancel_id, url); });

  auto* purge = group.add_subcommand("purge", "Purge finalized operations before a timestamp");
  purge->add_option("--before", o.purge.before)
      ->required()
      ->check(date_time_value(parse_rfc3339))
      ->option_text("<BEFORE>");
  // The default lives in BatchOpsPurgeOptions and CLI11 is not asked to print it, so the bracketed
  // text is a copy kept by hand. The same goes for the other "[default: ...]" notes in these help
  // texts.
  purge->add_option("--limit", o.purge.limit, "[default: 1000]")->check(integer_value<std::int64_t>())->option_text("<LIMIT>");
  subs.act(purge, [&o](const Url& url) { return run_batch_ops_purge(o.purge, url); });
}

// Used by audit prune and by the server timeouts. As with the other validators the parsed value is
// dropped and the option keeps the text, so the command that receives it has to parse it again.
CLI::Validator duration_value() {
  return CLI::Validator(
      [](std::string& text) {
        auto parsed = parse_duration(text);
        return parsed ? std::string() : "invalid value '" + text + "': " + parsed.error();
      },
      "DURATION");
}

// Shared by `qel serve` and `qel callbacks serve`, which therefore read the same environment
// variables. CLI11 consults a variable when the option is absent from the command line, so a typed
// value wins. Two servers started from one environment get the same pool settings unless one of
// them is given options.
void add_pool_options(CLI::App* cmd, ServerPoolOptions& o) {
  cmd->add_option("--pool-max", o.pool_max, "Maximum number of database connections [default: 10]")
      ->envname("QEL_POOL_MAX")
      ->option_text("<POOL_MAX>");
  cmd->add_option("--pool-min", o.pool_min, "Minimum idle connections kept open [default: 2]")
      ->envname("QEL_POOL_MIN")
      ->option_text("<POOL_MIN>");
  cmd->add_option("--pool-idle-timeout", o.pool_idle_timeout, "Seconds before an idle connection is closed [default: 300]")
      ->envname("QEL_POOL_IDLE_TIMEOUT")
      ->option_text("<POOL_IDLE_TIMEOUT>");
  cmd->add_option("--pool-max-lifetime", o.pool_max_lifetime, "Maximum lifetime of a connection in seconds [default: 1800]")
      ->envname("QEL_POOL_MAX_LIFETIME")
      ->option_text("<POOL_MAX_LIFETIME>");
  cmd->add_option("--pool-acquire-timeout", o.pool_acquire_timeout,
                  "Seconds a request waits for a database connection before it is answered 503 [default: 10]")
      ->envname("QEL_POOL_ACQUIRE_TIMEOUT")
      ->option_text("<POOL_ACQUIRE_TIMEOUT>");
  cmd->add_option("--statement-timeout", o.statement_timeout,
                  "Longest a request's SQL statement may run before it is stopped and the request answered 503 "
                  "(e.g. `30s`, `2m`; `0s`: no limit) [default: 30s]")
      ->envname("QEL_STATEMENT_TIMEOUT")
      ->check(duration_value())
      ->option_text("<DURATION>");
  cmd->add_option("--lock-timeout", o.lock_timeout,
                  "Longest a request's SQL statement waits for a lock held by another session before it is stopped "
                  "and the request answered 503 (`0s`: no limit) [default: 10s]")
      ->envname("QEL_LOCK_TIMEOUT")
      ->check(duration_value())
      ->option_text("<DURATION>");
}

void add_listen_options(CLI::App* cmd, ListenOptions& o, const char* allowed_help) {
  // The delimiter splits one value into several, so `--allowed-host a,b` and `--allowed-host a
  // --allowed-host b` both give two names. It is also what lets the single environment variable
  // carry a list.
  cmd->add_option("--allowed-host", o.allowed_hosts, allowed_help)
      ->envname("QEL_ALLOWED_HOSTS")
      ->delimiter(',')
      ->option_text("<NAME>");
  cmd->add_option("--max-connections", o.max_connections,
                  "Most client connections open at once (0: 1024, or the process's file-descriptor limit less a "
                  "margin when that is lower) [default: 0]")
      ->envname("QEL_MAX_CONNECTIONS")
      ->check(integer_value<std::uint32_t>())
      ->option_text("<MAX_CONNECTIONS>");
}

// Adds "[env: NAME]" to the help of every option of `cmd` that is also read
// from the environment, so that an operator learns the variable (the
// callback key's in particular, which belongs there rather than on a
// command line). Only the name is shown, never a value.
void name_environment_variables(CLI::App* cmd) {
  // Sees the options that exist at the time of the call, so it has to come after the last
  // add_option of a command; an option added later would have a variable that its help does not
  // mention.
  for (CLI::Option* option : cmd->get_options()) {
    const auto variable = option->get_envname();
    // A description that already carries the note is left alone, so a second call would not add it
    // twice. The flags read through flag_from_environment have no envname in CLI11, are skipped
    // here, and spell the note out in their own text.
    if (variable.empty() || option->get_description().find("[env: ") != std::string::npos) continue;
    option->description(option->get_description() + " [env: " + variable + "]");
  }
}

// A flag whose environment variable must read "true" or "false"; the
// command line wins. Returns the usage error, if any.
std::optional<std::string> flag_from_environment(const CLI::Option* flag, const char* variable, bool& value) {
  // Relies on the finished parse: before it the count is 0 for a flag that was typed, and the
  // environment would then decide.
  if (flag->count() > 0) return std::nullopt;
  const char* text = std::getenv(variable);
  if (!text) return std::nullopt;
  // The comparison is exact, so "1", "yes" and "TRUE" are errors, and so is a variable that is set
  // but blank. Refusing them keeps a misspelled value from silently starting the server in the
  // mode the operator did not ask for.
  if (std::string_view(text) == "true") {
    value = true;
  } else if (std::string_view(text) == "false") {
    value = false;
  } else {
    return fmt::format("error: invalid value '{}' for '{}': expected true or false (from {})", text, flag->get_name(),
                       variable);
  }
  return std::nullopt;
}

// retry_bulk and purge have the same type but separate objects, so an --all typed for one command
// cannot reach the other.
struct DlqOptions {
  DlqListOptions list;
  DlqDepthOptions depth;
  std::int64_t retry_id = 0;
  DlqBulkOptions retry_bulk;
  DlqMoveOptions move;
  DlqBulkOptions purge;
};

// The filter options of the dlq commands; `tag` is left out where the
// command has no tag filter.
void add_dlq_filter(CLI::App* cmd, std::optional<std::string>& kind, std::optional<std::string>& queue,
                    std::optional<std::string>* tag) {
  cmd->add_option("--kind", kind)->option_text("<KIND>");
  cmd->add_option("--queue", queue)->option_text("<QUEUE>");
  if (tag) cmd->add_option("--tag", *tag)->option_text("<TAG>");
}

// list and depth read and use add; the other four change rows and use act. For the bulk commands
// the parser accepts a line with neither a filter nor --all: the run functions receive the whole
// struct, so both facts are there for them to judge.
void add_dlq(CLI::App& group, DlqOptions& o, Subcommands& subs) {
  auto* list = group.add_subcommand("list", "List rows in the Dead Letter Queue");
  add_dlq_filter(list, o.list.kind, o.list.queue, &o.list.tag);
  // --before-id and --before-dlq-at are two independent options to the parser, which accepts one
  // without the other.
  list->add_option("--before-id", o.list.before_id)->check(integer_value<std::int64_t>())->option_text("<BEFORE_ID>");
  list->add_option("--before-dlq-at", o.list.before_dlq_at)
      ->check(date_time_value(parse_dlq_at_argument))
      ->option_text("<BEFORE_DLQ_AT>");
  list->add_option("--limit", o.list.limit, "[default: 20]")->check(integer_value<std::int64_t>())->option_text("<LIMIT>");
  add_json_flag(list, o.list.json);
  subs.add(list, [&o](const Url& url) { return run_dlq_list(o.list, url); });

  auto* depth = group.add_subcommand("depth", "Show DLQ depth (total, optionally by queue)");
  depth->add_option("--queue", o.depth.queue)->option_text("<QUEUE>");
  add_json_flag(depth, o.depth.json);
  subs.add(depth, [&o](const Url& url) { return run_dlq_depth(o.depth, url); });

  auto* retry = group.add_subcommand("retry", "Retry a single DLQ'd job by id");
  retry->add_option("ID", o.retry_id)->required()->check(integer_value<std::int64_t>());
  subs.act(retry, [&o](const Url& url) { return run_dlq_retry(o.retry_id, url); });

  auto* retry_bulk = group.add_subcommand("retry-bulk", "Retry DLQ rows in bulk matching the filter");
  add_dlq_filter(retry_bulk, o.retry_bulk.kind, o.retry_bulk.queue, &o.retry_bulk.tag);
  retry_bulk->add_flag("--all", o.retry_bulk.all,
                       "Retry every row in the DLQ when no filter is provided. Required without `--kind`, `--queue`, "
                       "or `--tag` to guard against accidentally reviving the entire DLQ");
  subs.act(retry_bulk, [&o](const Url& url) { return run_dlq_retry_bulk(o.retry_bulk, url); });

  auto* move = group.add_subcommand("move", "Move existing failed terminal rows into the DLQ");
  // The null pointer leaves --tag unregistered, so `dlq move --tag x` is rejected as a usage
  // error.
  add_dlq_filter(move, o.move.kind, o.move.queue, nullptr);
  move->add_option("--reason", o.move.reason, "[default: manual]")->option_text("<REASON>");
  move->add_flag("--all", o.move.all, "Move every failed row when no filter is provided");
  subs.act(move, [&o](const Url& url) { return run_dlq_move(o.move, url); });

  auto* purge = group.add_subcommand("purge", "Purge (delete) DLQ rows matching the filter");
  add_dlq_filter(purge, o.purge.kind, o.purge.queue, &o.purge.tag);
  purge->add_flag("--all", o.purge.all,
                  "Purge every row in the DLQ when no filter is provided. Required without `--kind`, `--queue`, or "
                  "`--tag` to guard against accidentally wiping the DLQ");
  subs.act(purge, [&o](const Url& url) { return run_dlq_purge(o.purge, url); });
}

// `help [COMMAND...]` as a subcommand of `parent`.
CLI::App* add_help_subcommand(CLI::App& parent, std::vector<std::string>& path) {
  auto* help = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // A vector of words, so that one positional takes the whole path: `qel help job list` gives
  // {"job", "list"}. CLI11 keeps a reference to path, which therefore must not move while the tree
  // is in use.
  help->add_option("command", path, "The subcommand whose help to print");
  return help;
}

// "qel" and the command words above `app`, as the usage line shows them.
std::string usage_prefix(const CLI::App& root, const CLI::App* app) {
  std::string prefix;
  // Walks upward and puts each name in front of what it has. For the app of `job list` it takes
  // "job", then the root, and returns "qel job"; the command's own name is left for the caller or
  // CLI11 to append. For the root itself the result is empty.
  for (const CLI::App* parent = app->get_parent(); parent; parent = parent->get_parent()) {
    prefix = (parent == &root ? std::string("qel") : parent->get_name()) + (prefix.empty() ? "" : " " + prefix);
  }
  return prefix;
}

// Finds the app that a `help a b` request names, starting at `from`.
// The command `path` names below `from`, or the error that names the first
// word it does not know, with the nearest of that level's commands.
Result<const CLI::App*, std::string> resolve_help_target(const CLI::App* from, const std::vector<std::string>& path) {
  // Goes down one level per word. With no words the loop does not run and the starting app is the
  // answer, which is how `qel help` shows the root's page and a group's help shows the group's.
  for (const auto& name : path) {
    const CLI::App* next = nullptr;
    std::vector<std::string> names;
    // The empty filter asks CLI11 for the registered subcommands. Without an argument
    // get_subcommands returns those that were parsed, and after the clear() in print_help_request
    // there are none.
    for (const auto* sub : from->get_subcommands({})) {
      names.push_back(sub->get_name());
      if (sub->get_name() == name) next = sub;
    }
    if (!next) {
      auto nearest = nearest_name(name, names);
      return Err{fmt::format("unknown command '{}'{}", name,
                             nearest ? fmt::format("; did you mean '{}'?", *nearest) : "")};
    }
    from = next;
  }
  return from;
}

// The subcommands of `storage`, their options, and which one was chosen.
// Help of a command whose --help shows a longer text than its line in the
// parent's listing.
class LongAboutFormatter : public CLI::Formatter {
 public:
  // Keyed by the address of the app, so that one formatter can serve several commands; an app
  // without an entry gets CLI11's usual description. Only the command's own help page goes through
  // make_description, the parent's listing uses the short text given to add_subcommand.
  std::map<const CLI::App*, std::string> text;
  std::string make_description(const CLI::App* app) const override {
    auto it = text.find(app);
    return it == text.end() ? CLI::Formatter::make_description(app) : it->second + "\n";
  }
};

// Holds the storage subcommands apart from Subcommands, because run has to look at the chosen
// command's type and options before deciding whether to audit it. Several lambdas capture this and
// CLI11 holds references to the members, so an object must stay where it is once add has been
// called.
struct StorageTree {
  std::shared_ptr<LongAboutFormatter> long_about = std::make_shared<LongAboutFormatter>();
  StoragePrepareCommand prepare;
  StoragePrepareQueueStorageSchemaCommand prepare_schema;
  StorageFinalizeCommand finalize;
  // Each function builds its command when called. It must be called after the parse, when the
  // bound members hold what was typed; a command built in add would carry the defaults.
  std::vector<std::pair<CLI::App*, std::function<StorageCommand()>>> commands;

  void add(CLI::App& group) {
    auto* status = group.add_subcommand("status", "Show the current storage transition state");
    commands.emplace_back(status, [] { return StorageStatusCommand{}; });

    auto* prep = group.add_subcommand("prepare", "Prepare a future storage engine without changing execution routing");
    prep->add_option("--engine", prepare.engine)->required()->option_text("<ENGINE>");
    prep->add_option("--details", prepare.details, "Optional JSON details recorded alongside the prepared engine")
        ->option_text("<DETAILS>");
    commands.emplace_back(prep, [this] { return prepare; });

    auto* schema = group.add_subcommand("prepare-queue-storage-schema",
                                        "Materialize the queue-storage schema without activating routing");
    schema->add_option("--schema", prepare_schema.schema)->option_text("<SCHEMA> [default: qel]");
    schema->add_option("--queue-slot-count", prepare_schema.queue_slot_count)
        ->option_text("<QUEUE_SLOT_COUNT> [default: 16]");
    schema->add_option("--lease-slot-count", prepare_schema.lease_slot_count)
        ->option_text("<LEASE_SLOT_COUNT> [default: 8]");
    schema->add_flag("--reset", prepare_schema.reset, "Drop and recreate the target schema before preparing it");
    commands.emplace_back(schema, [this] { return prepare_schema; });

    auto* abort = group.add_subcommand(
        "abort", "Abort a prepared or mixed-transition storage rollout before final activation");
    commands.emplace_back(abort, [] { return StorageAbortCommand{}; });

    auto* enter = group.add_subcommand(
        "enter-mixed-transition", "Enter mixed transition and begin routing new writes to the prepared engine");
    commands.emplace_back(enter, [] { return StorageEnterMixedTransitionCommand{}; });

    auto* fin = group.add_subcommand("finalize", "Finalize the storage transition once drain and capability gates pass");
    auto* check = fin->add_flag("--check", finalize.check,
                                "Dry-run: print the readiness report and exit. Exits 0 when ready to finalize, exits 2 "
                                "when one or more blockers remain. No SQL state change");
    // Accepts `--wait` alone as well as `--wait 10m`, through expected(0, 1). The duration is not
    // checked by the parser but handed on as text.
    auto* wait = fin->add_option("--wait", wait_value,
                                 "Poll the readiness gates until they stay clear for a few consecutive checks, then "
                                 "invoke finalize. Optional duration cap (e.g. `10m`, `2h30m`, `90s`). Without a "
                                 "value, waits indefinitely. Polls every 5s by default")
                     ->expected(0, 1)
                     ->option_text("[<DURATION>]");
    // --check reports and stops while --wait goes on to finalize, so the two cannot be given
    // together.
    check->excludes(wait);
    commands.emplace_back(fin, [this, wait] {
      auto c = finalize;
      // A bare --wait and a missing one leave wait_value the same, so the option's count has to
      // tell them apart. The field is set for a bare --wait too, which is how the command learns
      // that it should wait without a cap. The copy c leaves the bound finalize as the parser
      // filled it.
      if (wait->count() > 0) c.wait = wait_value;
      return c;
    });
    auto* rebuild = group.add_subcommand("rebuild-terminal-counters", "Rebuild terminal-count tables from `terminal_jobs`");
    long_about->text[rebuild] =
        "Rebuild terminal-count tables from `terminal_jobs`.\n\nUse this after upgrading from a pre-#290 fleet, after "
        "any incident that may have left folded counters or pending deltas inconsistent with `terminal_jobs`, or as a "
        "routine drift-recovery step before relying on counter-fed reads for billing-grade accuracy. Wraps the "
        "rebuild in an advisory lock; best run on a quiesced fleet.";
    rebuild->formatter(long_about);
    commands.emplace_back(rebuild, [] { return StorageRebuildTerminalCountersCommand{}; });
    // With fallthrough off, a storage command does not hand an option it does not know up to its
    // parents. The root's --database-url therefore has to stand before the command words.
    for (auto& [cmd, _] : commands) cmd->fallthrough(false);
  }

  // The chosen subcommand's own entry, if any was parsed.
  const CLI::App* parsed_command() const {
    // Walks the same list in the same order as parsed(), so both speak of the same command; run
    // uses this one for the audit row's name and arguments and the other for the work.
    for (const auto& [cmd, make] : commands) {
      if (cmd->parsed()) return cmd;
    }
    return nullptr;
  }

  // The chosen subcommand, if any was parsed.
  std::optional<StorageCommand> parsed() const {
    for (const auto& [cmd, make] : commands) {
      if (cmd->parsed()) return make();
    }
    return std::nullopt;
  }

 private:
  // Bound to --wait by reference and copied into the command by the finalize function above,
  // provided the option was given.
  std::string wait_value;
};

// The two servers side by side. `qel serve` is itself a group in kGroups, so its options sit on
// the group; the callback receiver is a subcommand of the callbacks group. The two command
// pointers let run recognise which was chosen, and the two option pointers let
// flag_from_environment ask whether the flag was typed.
struct ServeTree {
  ServeOptions serve;
  CallbacksServeOptions receiver;
  CLI::App* serve_cmd = nullptr;
  CLI::App* receiver_cmd = nullptr;
  CLI::Option* read_only = nullptr;
  CLI::Option* allow_unsigned = nullptr;
  std::shared_ptr<LongAboutFormatter> long_about = std::make_shared<LongAboutFormatter>();

  void add_serve(CLI::App* cmd) {
    serve_cmd = cmd;
    cmd->add_option("--host", serve.host, "Host to bind to [default: 127.0.0.1]")->option_text("<HOST>");
    cmd->add_option("--port", serve.port, "Port to listen on [default: 3000]")->option_text("<PORT>");
    add_pool_options(cmd, serve.pool);
    cmd->add_option("--bulk-statement-timeout", serve.bulk_statement_timeout,
                    "Statement timeout of the bulk actions (bulk retry and cancel, dead-letter bulk actions, queue "
                    "drain, batch-operation create and preview), which may touch every row of a large table (`0s`: no "
                    "limit) [default: 5m]")
        ->envname("QEL_BULK_STATEMENT_TIMEOUT")
        ->check(duration_value())
        ->option_text("<DURATION>");
    add_listen_options(cmd, serve.listen,
                       "A host name the server answers to besides loopback names and the address it is bound to, as "
                       "sent in the Host header (the public name behind a reverse proxy); repeatable, or "
                       "comma-separated. `*` answers any name. Required when binding to 0.0.0.0 or ::");
    cmd->add_option("--cache-ttl", serve.cache_ttl, "Cache TTL for dashboard queries in seconds [default: 5]")
        ->envname("QEL_CACHE_TTL")
        ->option_text("<CACHE_TTL>");
    cmd->add_option("--callback-hmac-secret", serve.callback_hmac_secret,
                    "Hex-encoded 32-byte key used to verify callback signatures. Prefer the environment variable: a "
                    "command line is visible to other users of the machine")
        ->envname("QEL_CALLBACK_HMAC_SECRET")
        ->option_text("<CALLBACK_HMAC_SECRET>");
    // Registered without envname: the variable is read after the parse by flag_from_environment,
    // which accepts just "true" and "false". That is why the [env: ...] note is part of this text,
    // and why the option pointer is kept.
    read_only = cmd->add_flag(
        "--read-only", serve.read_only,
        "Force the server into read-only mode regardless of DB privilege.\n\nBy default the server probes the "
        "Postgres connection and enables read-only mode only when the DB reports `transaction_read_only = on` (e.g. "
        "a read replica). Setting this flag forces read-only \xE2\x80\x94 mutation endpoints return 503 and "
        "`/api/capabilities` reports `read_only: true`. Useful for incident read-outs, shared debug instances, or "
        "public UI sessions against a writable DB. [env: QEL_READ_ONLY]");
    cmd->add_flag("--cookie-secure", serve.cookie_secure,
                  "Mark the session cookie Secure (behind a TLS-terminating proxy). The session key is read from "
                  "QEL_SESSION_KEY (64 hex characters); without it one is made at start");
    cmd->add_option("--trusted-proxy", serve.trusted_proxies,
                    "A proxy (address or CIDR) whose X-Forwarded-For names the client; repeatable")
        ->option_text("<CIDR>");
    cmd->add_flag("--insecure-no-auth", serve.insecure_no_auth,
                  "Start without principals on an address beyond loopback: anyone who reaches it may act");
    // Stays last, after the options of this command and those added by the two helpers, so that
    // their variables are all in the help.
    name_environment_variables(cmd);
  }

  // Its options repeat the pool and listen settings of `qel serve` through the same helpers and
  // add those of a receiver without an admin surface. The callback key comes from the same
  // variable in both, so one environment can configure either server.
  void add_receiver(CLI::App& group) {
    auto* cmd = group.add_subcommand("serve", "Start a callback-only receiver (no admin UI, no admin API)");
    receiver_cmd = cmd;
    long_about->text[cmd] =
        "Start a callback-only receiver (no admin UI, no admin API).\n\nUse this when callbacks must be externally "
        "reachable but the admin surface must remain private. See docs/http-callbacks.md.";
    cmd->formatter(long_about);
    cmd->add_option("--host", receiver.host, "Host to bind to [default: 127.0.0.1]")->option_text("<HOST>");
    cmd->add_option("--port", receiver.port, "Port to listen on [default: 4000]")->option_text("<PORT>");
    add_pool_options(cmd, receiver.pool);
    add_listen_options(cmd, receiver.listen,
                       "Answer only this host name (besides loopback names and the address bound to), as sent in "
                       "the Host header; repeatable, or comma-separated. Without it every name is answered, the "
                       "routes being signed");
    cmd->add_option("--callback-hmac-secret", receiver.callback_hmac_secret,
                    "Hex-encoded 32-byte key used to verify callback signatures. Required unless `--allow-unsigned` "
                    "is set. Prefer the environment variable: a command line is visible to other users of the "
                    "machine")
        ->envname("QEL_CALLBACK_HMAC_SECRET")
        ->option_text("<CALLBACK_HMAC_SECRET>");
    cmd->add_option("--path-prefix", receiver.path_prefix,
                    "Path prefix the callback routes are mounted under. Defaults to `/api/callbacks`, matching the "
                    "built-in `qel serve` layout")
        ->envname("QEL_CALLBACK_PATH_PREFIX")
        ->option_text("<PATH_PREFIX>");
    // As with --read-only, the variable is not known to CLI11 and is applied by
    // flag_from_environment, this time just before run_callbacks_serve.
    allow_unsigned = cmd->add_flag(
        "--allow-unsigned", receiver.allow_unsigned,
        "Accept inbound requests without `X-Qel-Signature` verification. Only safe when the receiver is reachable "
        "from a trusted network (mTLS at the load balancer, IP allow-list, private VPC, etc.). Mutually exclusive "
        "with `--callback-hmac-secret` [env: QEL_CALLBACK_ALLOW_UNSIGNED]");
    name_environment_variables(cmd);
  }
};

// Owns the parser together with the variables the parser writes to. CLI11 keeps references to
// these members, and the runners capture them by reference or through this, so a Tree must not be
// copied or moved once built; run creates one and uses it in place until it returns.
struct Tree {
  CLI::App app{kAbout, "qel"};
  std::optional<std::string> database_url;
  MigrateOptions migrate;
  CLI::App* migrate_cmd = nullptr;
  std::vector<std::pair<CLI::App*, CLI::App*>> groups;  // (group, its help subcommand)
  std::vector<std::string> help_path;
  CLI::App* help_cmd = nullptr;
  // Sized in advance, one path for each of the ten rows of kGroups, because the constructor gives
  // CLI11 references to the elements. Growing the vector afterwards could move them and leave
  // those references dangling.
  std::vector<std::vector<std::string>> group_help_paths{std::size(kGroups)};
  JobOptions job;
  QueueOptions queue;
  CronOptions cron;
  BatchOpsOptions batch_ops;
  DlqOptions dlq;
  AuthOptions auth;
  AuditOptions audit;
  Subcommands subcommands;
  StorageTree storage;
  ServeTree servers;

  Tree() {
    app.set_version_flag("-V,--version", fmt::format("qel {}", kVersion), "Print version");
    app.add_option("--database-url", database_url, "Database URL (not required for migrate --sql without --pending)")
        ->envname("DATABASE_URL")
        ->option_text("<DATABASE_URL>");
    // Exactly one command at the top level. run depends on it: as one group at most is parsed, the
    // first parsed group it meets is the one the operator named. The groups carry no such demand,
    // so a bare `qel job` still parses and run answers it with the group's help.
    app.require_subcommand(1);
    migrate_cmd = add_migrate(app, migrate);
    size_t i = 0;
    for (const auto& g : kGroups) {
      auto* cmd = app.add_subcommand(g.name, g.about);
      // The std::string_view is needed because == on two character pointers would compare
      // addresses, not text.
      if (std::string_view(g.name) == "job") add_job(*cmd, job, subcommands);
      if (std::string_view(g.name) == "queue") add_queue(*cmd, queue, subcommands);
      if (std::string_view(g.name) == "cron") add_cron(*cmd, cron, subcommands);
      if (std::string_view(g.name) == "batch-ops") add_batch_ops(*cmd, batch_ops, subcommands);
      if (std::string_view(g.name) == "dlq") add_dlq(*cmd, dlq, subcommands);
      if (std::string_view(g.name) == "auth") add_auth(*cmd, auth, subcommands);
      if (std::string_view(g.name) == "audit") add_audit(*cmd, audit, subcommands);
      if (std::string_view(g.name) == "storage") storage.add(*cmd);
      if (std::string_view(g.name) == "serve") servers.add_serve(cmd);
      if (std::string_view(g.name) == "callbacks") servers.add_receiver(*cmd);
      // i advances once per group, which keeps group_help_paths[i] the path that belongs to
      // groups[i]; run pairs them by that index.
      auto* help = add_help_subcommand(*cmd, group_help_paths[i++]);
      groups.emplace_back(cmd, help);
    }
    help_cmd = add_help_subcommand(app, help_path);
  }
};

// The help of the command that `help a b` names, below `start`. The parse
// state is cleared first: otherwise CLI11 shows the help of the last parsed
// subcommand, which is `help` itself.
int print_help_request(CLI::App& root, const CLI::App* start, const std::vector<std::string>& path, std::ostream& out,
                       std::ostream& err) {
  // This resets the parser's records but not the variables bound to options, so path, which refers
  // to one of them, keeps its words. Afterwards parsed() is false for every command, so the caller
  // must return and not go on to choose one.
  root.clear();
  auto resolved = resolve_help_target(start, path);
  if (!resolved) {
    err << "error: " << resolved.error() << "\n";
    return 2;
  }
  const CLI::App* target = *resolved;
  // CLI11 appends the command's own name to the prefix it is given. For `qel help job list` the
  // prefix is "qel job" and the usage line begins with "qel job list".
  out << (target == &root ? root.help() : target->help(usage_prefix(root, target)));
  return 0;
}

// Every storage subcommand opens the command pool before its own arguments
// are looked at, so a bad URL is reported first.
CommandResult run_storage_command(const StorageCommand& command, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  QEL_TRY_ASSIGN(auto pool, open_pool(url, command_pool_options()));
  // The pool is a local of this function, so run_storage has to finish its work with it before
  // returning.
  return run_storage(command, *pool);
}

// Turns a command's outcome into the exit status. A successful result carries the status itself,
// so a command can end with something other than 0 without an error, as the storage dry run does
// with 2 when blockers remain. A failure prints its debug text and gives 1, whereas usage errors
// are answered with 2 elsewhere.
int report(const CommandResult& result, std::ostream& err) {
  if (result) return *result;
  err << "Error: " << result.error().debug << "\n";
  return 1;
}

// The deepest command the parser had reached when it stopped.
const CLI::App* reached_command(const CLI::App& root) {
  const CLI::App* app = &root;
  // Without an argument get_subcommands returns the parsed ones, so each step follows what the
  // operator typed: for `qel job list --limit x` it goes from the root to job to list and stops
  // there. It needs the parse state as the failed parse left it.
  for (auto chosen = app->get_subcommands(); !chosen.empty(); chosen = app->get_subcommands()) app = chosen.front();
  return app;
}

// "qel job list": the command's words as the usage line shows them.
std::string command_words(const CLI::App& root, const CLI::App* app) {
  // The root is a case of its own because usage_prefix gives it nothing. For `job list` the prefix
  // "qel job" and the name give "qel job list".
  return app == &root ? std::string("qel") : usage_prefix(root, app) + " " + app->get_name();
}

// The error of a rejected command line: a word where `app` expects one of
// its commands is named, with the nearest of them when one is close.
std::string rejection(const CLI::App* app, const CLI::ParseError& e) {
  std::vector<std::string> names;
  for (const auto* sub : app->get_subcommands({})) names.push_back(sub->get_name());
  const auto rest = app->remaining();
  // CLI11's own message is kept in three cases: the command takes no subcommands, nothing was left
  // over, or the first leftover looks like an option. Otherwise that leftover is a word where a
  // command belongs: `qel jbo list` stops at the root with "jbo" in front, and the message names
  // it. The leftovers are examined and not the error's type, since a mistyped command can also
  // surface as a missing one.
  if (names.empty() || rest.empty() || rest.front().starts_with('-')) return e.what();
  const std::string& word = rest.front();
  auto nearest = nearest_name(word, names);
  return fmt::format("unknown command '{}'{}", word, nearest ? fmt::format("; did you mean '{}'?", *nearest) : "");
}

// The error, then the usage of the command the parser reached, so that the
// operator sees what that command takes.
int reject(const CLI::App& root, const CLI::ParseError& e, std::ostream& err) {
  const CLI::App* app = reached_command(root);
  const std::string words = command_words(root, app);
  std::string usage;
  // make_usage belongs to CLI::Formatter, while the app returns a pointer to its base class. A
  // formatter of another kind leaves usage empty and the error is still printed.
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter())) {
    usage = formatter->make_usage(app, words);
  }
  err << fmt::format("error: {}\n\n{}\nFor more information, try '{} --help'.\n", rejection(app, e), usage, words);
  return 2;
}

}  // namespace

int run(int argc, char** argv) { return run(argc, argv, std::cout, std::cerr); }

// Takes the streams as parameters so that a caller can capture the parser's messages and help.
// Statuses made here are 0 for help and version, 2 for a rejected command line and, through
// report, 1 for a command that failed; otherwise the command's own status is returned.
int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  install_logging();

  Tree tree;
  if (argc <= 1) {
    // Calling qel with no arguments counts as a usage error: the help goes to err with status 2,
    // while a requested --help goes to out with status 0.
    err << tree.app.help();
    return 2;
  }
  try {
    tree.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11's help() follows the parsed subcommands downward, so for `qel job list --help` this
    // call on the root prints the page of `job list`.
    out << tree.app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // Help of a subcommand ("qel migrate --help") arrives as CallForHelp
    // raised from within the subcommand; CLI11 formats it through exit().
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return tree.app.exit(e, out, err);
    return reject(tree.app, e, err);
  }

  // A blank value counts as none, in the option and in the environment alike.
  const char* env_url = std::getenv("DATABASE_URL");
  // Has to come before the dispatch below, since migrate, the servers, the storage steps and the
  // runners are all handed tree.database_url as it stands after this choice.
  tree.database_url =
      choose_database_url(tree.database_url, env_url ? std::optional<std::string>(env_url) : std::nullopt);

  if (tree.help_cmd->parsed()) return print_help_request(tree.app, &tree.app, tree.help_path, out, err);
  if (tree.migrate_cmd->parsed()) return report(run_migrate(tree.migrate, tree.database_url), err);

  for (size_t i = 0; i < tree.groups.size(); ++i) {
    auto [group, help] = tree.groups[i];
    if (!group->parsed()) continue;
    // Asked before the group's other commands, so that a request for help ends here and starts no
    // server and no action.
    if (help->parsed()) return print_help_request(tree.app, group, tree.group_help_paths[i], out, err);
    if (group == tree.servers.serve_cmd) {
      // Between the parse and the start of the server: the flag's count is known by now, and
      // run_serve receives the options with the environment already applied.
      if (auto usage = flag_from_environment(tree.servers.read_only, "QEL_READ_ONLY", tree.servers.serve.read_only)) {
        err << *usage << "\n";
        return 2;
      }
      return report(run_serve(tree.servers.serve, tree.database_url), err);
    }
    // No comparison with the group is needed. The root admits one command, so the receiver can
    // only have been parsed when this group is callbacks; the same holds for the storage lookup
    // below.
    if (tree.servers.receiver_cmd->parsed()) {
      if (auto usage = flag_from_environment(tree.servers.allow_unsigned, "QEL_CALLBACK_ALLOW_UNSIGNED",
                                             tree.servers.receiver.allow_unsigned)) {
        err << *usage << "\n";
        return 2;
      }
      return report(run_callbacks_serve(tree.servers.receiver, tree.database_url), err);
    }
    if (auto command = tree.storage.parsed()) {
      // Every step but the status and the dry run changes the storage.
      const auto* finalize = std::get_if<StorageFinalizeCommand>(&*command);
      // finalize is null when another storage command was chosen, so it is tested before its check
      // field is read.
      if (std::holds_alternative<StorageStatusCommand>(*command) || (finalize && finalize->check)) {
        return report(run_storage_command(*command, tree.database_url), err);
      }
      const CLI::App* cmd = tree.storage.parsed_command();
      // run_audited receives the action, the target and the work as a function. That function
      // refers to locals of this loop, which stay alive because the result is needed here before
      // run returns.
      return report(run_audited(tree.database_url, audit_action(cmd), audit_target(cmd),
                                [&] { return run_storage_command(*command, tree.database_url); }),
                    err);
    }
    for (const auto& [cmd, run_command] : tree.subcommands.entries) {
      // Subcommand names such as list occur in several groups, but an entry is matched by its app,
      // not by its name. Entries of other groups are passed over, and the first parsed entry of
      // this one decides.
      if (cmd->get_parent() != group || !cmd->parsed()) continue;
      if (!tree.subcommands.actions.contains(cmd)) return report(run_command(tree.database_url), err);
      // run_command is a structured binding, whose capture by a plain [&] compilers have not
      // supported uniformly, so it is captured under a new name. Inside the lambda that name hides
      // the function run, and the call starts the chosen command.
      return report(run_audited(tree.database_url, audit_action(cmd), audit_target(cmd),
                                [&, &run = run_command] { return run(tree.database_url); }),
                    err);
    }
    // A group without a subcommand (or with none built yet) shows its help.
    err << group->help(usage_prefix(tree.app, group));
    return 2;
  }
  err << tree.app.help();
  return 2;
}

}  // namespace qel::cli
