// `qel auth` (principals and tokens of the admin server) and `qel audit`
// (reading and pruning the audit trail).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_error.h"

namespace qel::cli {

// The parser insists on both values but does not compare role with the two words its help names;
// the text reaches run_auth_add_user as typed.
struct AuthAddUserOptions {
  std::string name;
  std::string role;
};
struct AuthAddTokenOptions {
  std::string name;
  std::string label;
};
struct AuthListOptions {
  bool json = false;
};

CommandResult run_auth_add_user(const AuthAddUserOptions& o, const std::optional<std::string>& database_url);
CommandResult run_auth_add_token(const AuthAddTokenOptions& o, const std::optional<std::string>& database_url);
CommandResult run_auth_list(const AuthListOptions& o, const std::optional<std::string>& database_url);
CommandResult run_auth_remove(const std::string& name, const std::optional<std::string>& database_url);
// Takes the token's own id, not the principal's name that the other removal commands take.
CommandResult run_auth_revoke_token(std::int64_t id, const std::optional<std::string>& database_url);
CommandResult run_auth_logout_everywhere(const std::string& name, const std::optional<std::string>& database_url);

struct AuditListOptions {
  // Passed on as text without a check by the parser, unlike older_than, which duration_value has
  // tested.
  std::optional<std::string> since;  // RFC 3339
  std::optional<std::string> principal;
  std::optional<std::string> action;
  // Unset starts at the newest row; the id of a page's last row asks for the page after it.
  std::optional<std::int64_t> before_id;
  // The help text in cli.cpp repeats this number by hand, so change both.
  std::int64_t limit = 50;
  bool json = false;
};
struct AuditPruneOptions {
  std::string older_than;  // a duration, e.g. "90d"
};

CommandResult run_audit_list(const AuditListOptions& o, const std::optional<std::string>& database_url);
CommandResult run_audit_prune(const AuditPruneOptions& o, const std::optional<std::string>& database_url);

}  // namespace qel::cli
