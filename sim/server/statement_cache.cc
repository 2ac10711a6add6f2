#include "sim/server/statement_cache.h"

#include <utility>

namespace vesk::sim {

StatementCache::Lease::Lease(std::unique_ptr<SQLite::Statement> own)
    : statement_(own.get()), own_(std::move(own)) {}

StatementCache::Lease::Lease(Lease&& other) noexcept
    : statement_(other.statement_), lent_(other.lent_), own_(std::move(other.own_)) {
  other.statement_ = nullptr;
  other.lent_ = nullptr;
}

StatementCache::Lease::~Lease() {
  if (statement_ == nullptr || own_ != nullptr) return;
  // Ends the read (or the failed step) and drops the bound values: a blob
  // bound without a copy must not outlive its bytes.
  (void)statement_->tryReset();
  try {
    statement_->clearBindings();  // cannot fail in SQLite; the wrapper still may throw
  } catch (const SQLite::Exception&) {
  }
  *lent_ = false;
}

StatementCache::Lease StatementCache::Get(const std::string& sql) {
  Entry& entry = entries_[sql];
  if (entry.lent) return Lease(std::make_unique<SQLite::Statement>(db_, sql));
  if (entry.statement == nullptr) {
    try {
      entry.statement = std::make_unique<SQLite::Statement>(db_, sql);
    } catch (...) {
      entries_.erase(sql);
      throw;
    }
  }
  entry.lent = true;
  return Lease(entry.statement.get(), &entry.lent);
}

}  // namespace vesk::sim
