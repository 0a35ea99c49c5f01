/*
 * Joins the embedded SQL texts with the entry specs into one migration list per schema history,
 * and answers version lookups and ranges from it. Each list is built on first use and kept in a
 * function-local static, so the references and pointers handed out stay valid afterwards.
 */
#include "migrations/catalogue.h"

#include <map>

#include "migrations/embedded.h"

namespace qel::migrations {
namespace {

std::vector<Migration> assemble(const std::vector<embedded::OwnText>& texts,
                                const std::vector<embedded::EntrySpec>& specs) {
  std::map<int, std::string_view> own;
  for (const auto& t : texts) own[t.version] = t.sql;
  std::vector<Migration> out;
  for (const auto& spec : specs) {
    Migration m{spec.version, spec.description, {}};
    // A step names the version whose own text is run, so one entry can run several; at() throws
    // std::out_of_range when no text has that version.
    for (int step : spec.steps) m.sql.push_back(own.at(step));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

const std::vector<Migration>& MIGRATIONS() {
  static const std::vector<Migration> catalogue = assemble(embedded::own_texts(), embedded::entry_specs());
  return catalogue;
}

const History& shared_history() {
  static const History history{"qel", "", CURRENT_VERSION, MIGRATIONS()};
  return history;
}

const History& admin_history() {
  static const std::vector<Migration> catalogue =
      assemble(embedded::admin::own_texts(), embedded::admin::entry_specs());
  // Taking the last entry as current relies on ascending order; back() needs a non-empty list,
  // hence the 0.
  static const History history{"qel_admin", "qel_admin_", catalogue.empty() ? 0 : catalogue.back().version,
                               catalogue};
  return history;
}

const Migration* find(std::int32_t version) {
  for (const auto& m : MIGRATIONS()) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

std::vector<RangeEntry> sql_in_range(const History& history, std::int32_t from, std::int32_t to) {
  std::vector<RangeEntry> out;
  for (const auto& m : history.entries) {
    // The lower bound is excluded: from 7 to 9 yields only 9 in the shared catalogue, which has no
    // 8.
    if (m.version <= from || m.version > to) continue;
    std::string sql;
    for (size_t i = 0; i < m.sql.size(); ++i) {
      if (i) sql += '\n';
      sql += m.sql[i];
    }
    out.push_back({std::string(m.description), m.version, std::move(sql), std::string(history.label_prefix)});
  }
  return out;
}

std::vector<RangeEntry> sql_in_range(std::int32_t from, std::int32_t to) {
  return sql_in_range(shared_history(), from, to);
}

}  // namespace qel::migrations
