#include "migrations/catalogue.h"

#include <map>

#include "migrations/embedded.h"

namespace qel::migrations {

const std::vector<Migration>& MIGRATIONS() {
  static const std::vector<Migration> catalogue = [] {
    std::map<int, std::string_view> own;
    for (const auto& t : embedded::own_texts()) own[t.version] = t.sql;
    std::vector<Migration> out;
    for (const auto& spec : embedded::entry_specs()) {
      Migration m{spec.version, spec.description, {}};
      for (int step : spec.steps) m.sql.push_back(own.at(step));
      out.push_back(std::move(m));
    }
    return out;
  }();
  return catalogue;
}

const Migration* find(std::int32_t version) {
  for (const auto& m : MIGRATIONS()) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

std::vector<RangeEntry> sql_in_range(std::int32_t from, std::int32_t to) {
  std::vector<RangeEntry> out;
  for (const auto& m : MIGRATIONS()) {
    if (m.version <= from || m.version > to) continue;
    std::string sql;
    for (size_t i = 0; i < m.sql.size(); ++i) {
      if (i) sql += '\n';
      sql += m.sql[i];
    }
    out.push_back({std::string(m.description), m.version, std::move(sql)});
  }
  return out;
}

}  // namespace qel::migrations
