// The service's tables, one list of migrations for both stores (SQLite for one person's machine,
// PostgreSQL for a shared service). A store runs, inside one transaction, every step past the
// version it finds in schema_version, each step's text adapted to its dialect.
//
// Plain data; any thread.
#pragma once

#include <string>
#include <vector>

namespace nubo::service::schema {

enum class Dialect { kSqlite, kPostgres };

// The statements of every step after `from_version`, oldest first, and the version they reach.
struct Pending {
  std::vector<std::string> statements;
  int to_version = 0;
};
Pending migrations_after(int from_version, Dialect dialect);

// The kinds of pet the catalogue offers; each kind keeps one unowned pet ready for adoption.
struct Kind {
  const char* name;
  const char* emoji;
  const char* pet_type;
  const char* color;
};
const std::vector<Kind>& kinds();

}  // namespace nubo::service::schema
