// Prepared statements of one connection, kept by their SQL text: a query the
// server runs on every request is parsed once, not once per call.
//
// A statement is lent for one use and reset when the lease ends, so a read
// never keeps its snapshot open between requests (which would hold back the
// WAL's checkpoints). A text whose statement is still lent (a query run
// inside a loop over the same query) gets a fresh statement of its own.
#ifndef VESK_SIM_SERVER_STATEMENT_CACHE_H_
#define VESK_SIM_SERVER_STATEMENT_CACHE_H_

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace vesk::sim {

class StatementCache {
 public:
  explicit StatementCache(SQLite::Database& db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SQLite::Statement& operator*() const { return *statement_; }
    SQLite::Statement* operator->() const { return statement_; }

   private:
    friend class StatementCache;
    Lease(SQLite::Statement* statement, bool* lent) : statement_(statement), lent_(lent) {}
    explicit Lease(std::unique_ptr<SQLite::Statement> own);

    SQLite::Statement* statement_;
    bool* lent_ = nullptr;                    // the cached entry's flag; null for a fresh one
    std::unique_ptr<SQLite::Statement> own_;  // the fresh statement, when the cached one is lent
  };

  // The statement of `sql`, ready to bind. Throws SQLite::Exception when the
  // text does not prepare.
  Lease Get(const std::string& sql);

 private:
  struct Entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool lent = false;
  };
  SQLite::Database& db_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_STATEMENT_CACHE_H_
