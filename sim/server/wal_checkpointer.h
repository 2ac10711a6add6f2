// Checkpoints of the server's WAL on a thread and connection of their own.
//
// SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold, so one request in a few hundred would copy tens of MiB into the
// database file and wait for two syncs before its answer. This replaces it:
// the serving connection's commit hook only wakes the thread once the WAL
// holds `threshold_pages` pages more than the last checkpoint copied, and
// the thread checkpoints in PASSIVE mode,
// beside the writer, never blocking it. A process killed in the middle of a
// checkpoint loses nothing: the WAL still holds every committed page.
#ifndef VESK_SIM_SERVER_WAL_CHECKPOINTER_H_
#define VESK_SIM_SERVER_WAL_CHECKPOINTER_H_

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace vesk::sim {

class WalCheckpointer {
 public:
  // Takes over the checkpoints of `writer`, a connection to the WAL
  // database at `path`. Throws SQLite::Exception when `path` does not open.
  WalCheckpointer(SQLite::Database& writer, const std::string& path, int threshold_pages);
  // Gives `writer` back its own automatic checkpoints after the thread ends.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints done so far (for tests).
  int64_t done() const;

 private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void Run();

  SQLite::Database& writer_;
  SQLite::Database own_;
  const int threshold_pages_;
  const int automatic_pages_;         // the writer's own threshold, given back at the end
  std::atomic<int> copied_pages_{0};  // of the log, by the last checkpoint
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stop_ = false;
  int64_t done_ = 0;
  std::thread thread_;
};

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_WAL_CHECKPOINTER_H_
