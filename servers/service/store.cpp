#include "service/store.h"

#include <chrono>

#include "service/pg_store.h"
#include "service/sqlite_store.h"

namespace nubo::service {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_postgres_uri(const std::string& where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::string redacted(const std::string& where) {
  if (!is_postgres_uri(where)) return where;
  // scheme://user:password@host...: the password goes; a password given as a query parameter
  // is cut with everything after the '?'.
  const size_t start = where.find("://") + 3;
  std::string out = where.substr(0, where.find('?'));
  const size_t at = out.find('@', start);
  if (at != std::string::npos) {
    const size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon, at - colon, ":***");
  }
  return out;
}

std::unique_ptr<Store> open_store(const std::string& where, int pool) {
  if (is_postgres_uri(where)) return std::make_unique<PgStore>(where, pool);
  const std::string path = where.rfind("sqlite:", 0) == 0 ? where.substr(7) : where;
  return std::make_unique<SqliteStore>(path);
}

}  // namespace nubo::service
