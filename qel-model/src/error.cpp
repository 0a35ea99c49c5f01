/*
 * Sorts database errors into the model's variants and renders an error as display or diagnostic
 * text. Both renderers visit the variant with one overload per alternative, so a new alternative
 * does not compile until each of them handles it. The pointer accessors look into the same
 * variant, and source() is built on them.
 */
#include "error.h"

#include <fmt/format.h>

#include "util/debug_string.h"

namespace qel {

ModelError ModelError::from_database_error(db::DbError error) {
  // 23505 is PostgreSQL's unique_violation; the code is compared only for errors the server
  // reported.
  if (error.is_server() && error.sqlstate == "23505") {
    // Only the constraint name survives. The server's error is dropped, so database_error() gives
    // null and source() gives no cause for a conflict.
    return UniqueConflict{error.constraint_name()};
  }
  return Database{std::move(error)};
}

std::string ModelError::message() const {
  struct Visitor {
    std::string operator()(const JobNotFound& e) const { return fmt::format("job not found: {}", e.id); }
    std::string operator()(const CallbackNotFound& e) const { return "callback not found: " + e.callback_id; }
    // The constraint name is left out here; debug() shows it.
    std::string operator()(const UniqueConflict&) const { return "unique conflict"; }
    std::string operator()(const SchemaNotMigrated& e) const {
      return fmt::format("schema not migrated: expected version {}, found {}", e.expected, e.found);
    }
    std::string operator()(const UnknownJobKind& e) const { return "unknown job kind: " + e.kind; }
    std::string operator()(const Validation& e) const { return "validation error: " + e.text; }
    std::string operator()(const Serialization& e) const { return "serialization error: " + e.error.message; }
    std::string operator()(const Database& e) const { return "database error: " + e.error.display(); }
  };
  return std::visit(Visitor{}, v_);
}

std::string ModelError::debug() const {
  struct Visitor {
    // Doubled braces are fmt's escape for single ones: id 42 prints JobNotFound { id: 42 }.
    std::string operator()(const JobNotFound& e) const { return fmt::format("JobNotFound {{ id: {} }}", e.id); }
    std::string operator()(const CallbackNotFound& e) const {
      return fmt::format("CallbackNotFound {{ callback_id: {} }}", debug_quote(e.callback_id));
    }
    std::string operator()(const UniqueConflict& e) const {
      return fmt::format("UniqueConflict {{ constraint: {} }}",
                         e.constraint ? "Some(" + debug_quote(*e.constraint) + ")" : std::string("None"));
    }
    std::string operator()(const SchemaNotMigrated& e) const {
      return fmt::format("SchemaNotMigrated {{ expected: {}, found: {} }}", e.expected, e.found);
    }
    std::string operator()(const UnknownJobKind& e) const {
      return fmt::format("UnknownJobKind {{ kind: {} }}", debug_quote(e.kind));
    }
    std::string operator()(const Validation& e) const { return "Validation(" + debug_quote(e.text) + ")"; }
    std::string operator()(const Serialization& e) const {
      // Plain concatenation, not a format string, so the braces are single here.
      return "Serialization(JsonError { message: " + debug_quote(e.error.message) + " })";
    }
    std::string operator()(const Database& e) const { return "Database(" + e.error.debug() + ")"; }
  };
  return std::visit(Visitor{}, v_);
}

// The pointer leads into this error's own variant: it must not be used after the error is
// destroyed or assigned to.
const db::DbError* ModelError::database_error() const {
  const auto* d = std::get_if<Database>(&v_);
  return d ? &d->error : nullptr;
}

const JsonError* ModelError::json_error() const {
  const auto* s = std::get_if<Serialization>(&v_);
  return s ? &s->error : nullptr;
}

// The variant holds one alternative at a time, so at most one of the two pointers is set and the
// order of the tests does not matter. The result borrows from this error, as the accessors do.
ModelError::Source ModelError::source() const {
  if (const auto* json = json_error()) return json;
  if (const auto* database = database_error()) return database;
  return std::monostate{};
}

}  // namespace qel
