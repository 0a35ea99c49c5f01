/*
 * Carries out the account and audit-trail commands: each handler checks what it can without a
 * database, then calls the auth or audit model and prints the answer. Handlers that change
 * something work through a pool and pass the operating-system user as the actor; the two listings
 * read through a single session. Ids link the commands: run_auth_list prints the token ids that
 * run_auth_revoke_token takes, and run_audit_list ends a full page with the id to continue from.
 */
#include "auth_command.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "audit/audit.h"
#include "auth/accounts.h"
#include "console.h"
#include "database.h"
#include "duration.h"

namespace qel::cli {
namespace {

// The password, from a prompt with echo off when standard input is a
// terminal, else the first line of standard input; never from argv.
Result<std::string, CommandError> read_password(const std::string& name) {
  std::string password;
  if (isatty(STDIN_FILENO)) {
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    // A changed copy, so that saved can restore the terminal exactly as it was found.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo goes off before the prompt appears, so nothing typed in answer to it shows. TCSAFLUSH
    // also discards input typed earlier, which would otherwise become the start of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The prompt goes to standard error and leaves standard output to the command's result.
    fmt::print(stderr, "Password for {}: ", name);
    std::getline(std::cin, password);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the line is ended here.
    fmt::print(stderr, "\n");
  } else {
    std::getline(std::cin, password);
  }
  // getline removes only the newline, so piped input with CRLF endings still carries a carriage
  // return: "secret\r" becomes "secret". The empty test comes first because back() needs a
  // character; input that ends at once reaches password_problem as an empty string.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (auto problem = auth::password_problem(password)) return Err{CommandError::message(*problem)};
  return password;
}

std::string when(const std::optional<Timestamp>& t) { return t ? format_rfc3339(*t) : "-"; }

}  // namespace

CommandResult run_auth_add_user(const AuthAddUserOptions& o, const std::optional<std::string>& database_url) {
  auto role = auth::parse_role(o.role);
  if (!role) return Err{CommandError::message("unknown role '" + o.role + "' (expected viewer or operator)")};
  if (!auth::valid_name(o.name)) return Err{CommandError::message("a name is 1 to 64 characters of A-Za-z0-9._@-")};
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  // Asked for last, after the role, the name and the database have proved usable, so nobody types
  // a password for a command that cannot go on.
  QEL_TRY_ASSIGN(auto password, read_password(o.name));
  QEL_TRY_ASSIGN(auto principal,
                 from_model(auth::add_principal(*pool, audit::Actor::os_user(), o.name, *role, password)));
  fmt::print("Added {} '{}'\n", auth::role_name(principal.role), principal.name);
  return 0;
}

CommandResult run_auth_add_token(const AuthAddTokenOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(auto token, from_model(auth::add_token(*pool, audit::Actor::os_user(), o.name, o.label)));
  // The token text is printed here alone; the listing shows just the id and label.
  fmt::print("Token {} for '{}' (shown once; keep it secret):\n{}\n", token.id, o.name, token.token);
  return 0;
}

CommandResult run_auth_list(const AuthListOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto principals, from_model(auth::list_principals(session.get())));
  // Returns before the empty check, so the "No principals." sentence never mixes with JSON output.
  if (o.json) {
    print_json_lines(principals, [](std::string& out, const auth::PrincipalInfo& p) {
      Json tokens = Json::array();
      for (const auto& t : p.tokens) {
        tokens.push_back(Json{{"id", t.id},
                              {"label", t.label},
                              {"created_at", format_rfc3339(t.created_at)},
                              {"last_used_at", t.last_used_at ? Json(format_rfc3339(*t.last_used_at)) : Json()}});
      }
      out += dump_compact(Json{{"name", p.principal.name},
                               {"role", auth::role_name(p.principal.role)},
                               {"has_password", p.has_password},
                               {"created_at", format_rfc3339(p.created_at)},
                               {"tokens", tokens}});
    });
    return 0;
  }
  if (principals.empty()) {
    fmt::print("No principals.\n");
    return 0;
  }
  const std::vector<size_t> widths{24, 9, 9, 32, 25};
  std::string out = table_line(widths, {"NAME", "ROLE", "PASSWORD", "TOKENS (ID LABEL)", "LAST USED"});
  for (const auto& p : principals) {
    // A principal's tokens follow on lines of their own, so its token cell stays blank when it has
    // some and shows "-" when it has none. A principal with two tokens takes three lines.
    out += table_line(widths, {p.principal.name, std::string(auth::role_name(p.principal.role)),
                               p.has_password ? "yes" : "no", p.tokens.empty() ? "-" : "", ""});
    for (const auto& t : p.tokens) {
      out += table_line(widths, {"", "", "", fmt::format("{} {}", t.id, t.label), when(t.last_used_at)});
    }
  }
  fmt::print("{}", out);
  return 0;
}

CommandResult run_auth_remove(const std::string& name, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY(from_model(auth::remove_principal(*pool, audit::Actor::os_user(), name)));
  fmt::print("Removed '{}'\n", name);
  return 0;
}

CommandResult run_auth_revoke_token(std::int64_t id, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY(from_model(auth::revoke_token(*pool, audit::Actor::os_user(), id)));
  fmt::print("Revoked token {}\n", id);
  return 0;
}

CommandResult run_auth_logout_everywhere(const std::string& name, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY(from_model(auth::logout_everywhere(*pool, audit::Actor::os_user(), name)));
  fmt::print("Ended every session of '{}'\n", name);
  return 0;
}

CommandResult run_audit_list(const AuditListOptions& o, const std::optional<std::string>& database_url) {
  audit::ListFilter filter;
  if (o.since) {
    // Parsed before the session opens, so a malformed time is reported without touching the
    // database.
    auto since = parse_rfc3339(*o.since);
    if (!since) return Err{CommandError::message("invalid --since " + *o.since + ": " + since.error())};
    filter.since = *since;
  }
  filter.principal = o.principal;
  filter.action = o.action;
  filter.before_id = o.before_id;
  filter.limit = o.limit;
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  QEL_TRY_ASSIGN(auto rows, from_model(audit::list(session.get(), filter)));
  if (o.json) {
    print_json_lines(rows, [](std::string& out, const audit::Row& r) { out += dump_compact(audit::to_json(r)); });
    return 0;
  }
  if (rows.empty()) {
    fmt::print("No audit rows.\n");
    return 0;
  }
  const std::vector<size_t> widths{8, 27, 20, 24, 8, 6, 30};
  std::string out = table_line(widths, {"ID", "AT", "PRINCIPAL", "ACTION", "OUTCOME", "ROWS", "TARGET"});
  for (const auto& r : rows) {
    std::string principal = r.principal_kind == "os_user" ? r.principal + " (os)" : r.principal;
    // A missing row count prints "-", which keeps it distinct from an action that affected 0 rows.
    out += table_line(widths, {std::to_string(r.id), format_rfc3339(r.at), principal, r.action, r.outcome,
                               r.rows_affected ? std::to_string(*r.rows_affected) : "-", r.target.text()});
  }
  // A full page suggests that more rows may follow. With a limit of 50 (and a cap no lower), 50
  // rows print the hint and 49 do not; exactly 50 rows in total print it too. A limit above
  // kMaxListLimit is compared as kMaxListLimit. rows.back() is valid even for a limit of 0,
  // because an empty result has returned above.
  if (static_cast<std::int64_t>(rows.size()) == std::clamp<std::int64_t>(o.limit, 0, audit::kMaxListLimit)) {
    out += fmt::format("Older rows: --before-id {}\n", rows.back().id);
  }
  fmt::print("{}", out);
  return 0;
}

CommandResult run_audit_prune(const AuditPruneOptions& o, const std::optional<std::string>& database_url) {
  auto age = parse_duration(o.older_than);
  if (!age) return Err{CommandError::message("invalid --older-than \"" + o.older_than + "\": " + age.error())};
  // The cap keeps both conversions in range: 2^40 seconds is about 1.1e18 microseconds, while a
  // signed 64-bit count holds about 9.2e18. A larger age is treated as 2^40 seconds, roughly
  // 34,800 years, instead of overflowing into a wrong cut-off. Only the secs field of the parsed
  // duration counts.
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(age->secs, 1ULL << 40))));
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  auto conn = pool->acquire();
  if (!conn) return Err{CommandError::database(conn.error())};
  // Pruning comes before its own audit row is written, so that row can carry the count n and is
  // not among those removed. The result of that write is dropped, so it does not affect the exit
  // status.
  QEL_TRY_ASSIGN(auto n, from_model(audit::prune(conn->get(), now_utc() - span)));
  (void)audit::write(*pool, audit::Actor::os_user(),
                     {"audit.prune", Json{{"older_than", o.older_than}}, static_cast<std::int64_t>(n),
                      audit::Outcome::Ok, {}});
  fmt::print("Pruned {} audit rows\n", n);
  return 0;
}

}  // namespace qel::cli
