#include "sim/server/wal_checkpointer.h"

#include <sqlite3.h>

#include "platform/debug_log.h"

namespace vesk::sim {
namespace {

constexpr char kTag[] = "simserver";
constexpr int kBusyWaitMs = 5000;

}  // namespace

WalCheckpointer::WalCheckpointer(SQLite::Database& writer, const std::string& path,
                                 int threshold_pages)
    : writer_(writer),
      own_(path, SQLite::OPEN_READWRITE),
      threshold_pages_(threshold_pages),
      automatic_pages_(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt()) {
  own_.setBusyTimeout(kBusyWaitMs);
  thread_ = std::thread(&WalCheckpointer::Run, this);
  // Replaces the automatic checkpoint, which is itself this hook.
  sqlite3_wal_hook(writer_.getHandle(), &WalCheckpointer::OnCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_.getHandle(), automatic_pages_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

int64_t WalCheckpointer::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

int WalCheckpointer::OnCommit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  // Pages already copied need no second copy; a log shorter than what was
  // copied has started over.
  const int copied = checkpointer->copied_pages_.load();
  if (pages - (pages >= copied ? copied : 0) < checkpointer->threshold_pages_) return SQLITE_OK;
  {
    std::lock_guard<std::mutex> lock(checkpointer->mu_);
    checkpointer->wanted_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stop_; });
    if (stop_) return;
    wanted_ = false;
    lock.unlock();
    int log_pages = 0;
    int copied_pages = 0;
    // A connection that has not read the database yet does not know it is
    // in WAL mode, and its checkpoint would do nothing.
    int rc = sqlite3_exec(own_.getHandle(), "PRAGMA schema_version", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_wal_checkpoint_v2(own_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                     &log_pages, &copied_pages);
    }
    // Busy or failed, the WAL keeps its pages and the next commit asks again.
    if (rc != SQLITE_OK || log_pages < 0) {
      platform::DebugOutput(kTag, "checkpoint: %s (%d pages in the log)", sqlite3_errstr(rc),
                            log_pages);
    }
    if (rc == SQLITE_OK && copied_pages >= 0) copied_pages_.store(copied_pages);
    lock.lock();
    ++done_;
  }
}

}  // namespace vesk::sim
