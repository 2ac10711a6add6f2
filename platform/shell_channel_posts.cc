#include "platform/shell_channel_posts.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/shell_channels.h"
#include "platform/wait.h"

namespace vesk::platform {
namespace {

// How long a poster pauses before it looks at a busy channel again.
constexpr uint32_t kBusyRetryMs = 5;

// How long a poster whose time is up waits for the mutex to withdraw its
// query or read a late answer.
constexpr uint32_t kWithdrawWaitMs = 2000;

// A time limit on the injectable clock.
class Deadline {
 public:
  explicit Deadline(uint32_t timeout_ms) : end_ms_(GetClock().TickCount64() + timeout_ms) {}
  uint32_t LeftMs() const {
    uint64_t now = GetClock().TickCount64();
    return now >= end_ms_ ? 0 : static_cast<uint32_t>(end_ms_ - now);
  }

 private:
  uint64_t end_ms_;
};

bool Took(WaitResult result) {
  return result == WaitResult::kSignaled || result == WaitResult::kAbandoned;
}

// Releases a named mutex the calling thread took, on every way out.
class Held {
 public:
  explicit Held(NamedMutex* mutex) : mutex_(mutex) {}
  ~Held() { mutex_->Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  NamedMutex* mutex_;
};

// A query that can be posted whole.
bool Askable(int64_t code, std::u16string_view path) {
  return code != kOverlayQueryNone && path.size() <= kOverlayQueryPathChars &&
         path.find(u'\0') == std::u16string_view::npos;
}

}  // namespace

ResultCode PostShellCommand(const void* block, size_t length, uint32_t timeout_ms) {
  if (length < sizeof(int64_t) || length > kShellCommandMappingSize) return kVeskError;
  NamedEvent event;
  NamedMutex mutex;
  NamedMapping mapping;
  if (NamedEvent::Open(kShellCommandEventName, &event) != kVeskOk ||
      NamedMutex::Open(kShellCommandMutexName, &mutex) != kVeskOk ||
      NamedMapping::Open(kShellCommandMappingName, kShellCommandMappingSize, &mapping) != kVeskOk) {
    return kVeskItemNotExisted;
  }
  auto* shared = reinterpret_cast<ShellCommandBlock*>(mapping.data());
  Deadline deadline(timeout_ms);
  for (;;) {
    WaitResult taken = mutex.Wait(deadline.LeftMs());
    if (!Took(taken)) return kVeskLockedByOther;
    {
      Held held(&mutex);
      // An abandoned mutex means a writer died half-way through its block;
      // its command was never complete, so the block is free.
      if (taken == WaitResult::kAbandoned || shared->command == kShellCommandNone) {
        std::memcpy(mapping.data(), block, length);
        event.Set();
        return kVeskOk;
      }
    }
    if (deadline.LeftMs() == 0) return kVeskLockedByOther;
    GetClock().SleepMs(std::min(kBusyRetryMs, deadline.LeftMs()));
  }
}

ResultCode PostOverlayQuery(int64_t code, int64_t kind, std::u16string_view path,
                            uint32_t timeout_ms, int32_t* answer) {
  if (!Askable(code, path)) return kVeskError;
  OverlayQueryPoster poster;
  ResultCode rc = poster.Open();
  if (rc != kVeskOk) return rc;
  return poster.Post(code, kind, path, timeout_ms, answer);
}

ResultCode OverlayQueryPoster::Open() {
  Close();
  if (NamedMutex::Open(kShellQueryPosterLockName, &poster_lock_) != kVeskOk ||
      NamedMutex::Open(kShellQueryMutexName, &mutex_) != kVeskOk ||
      NamedEvent::Open(kShellQueryPostedEventName, &posted_) != kVeskOk ||
      NamedEvent::Open(kShellQueryAnsweredEventName, &answered_) != kVeskOk ||
      NamedMapping::Open(kShellQueryMappingName, kShellQueryMappingSize, &mapping_) != kVeskOk) {
    Close();
    return kVeskItemNotExisted;
  }
  return kVeskOk;
}

void OverlayQueryPoster::Close() {
  mapping_.Close();
  answered_.Close();
  posted_.Close();
  mutex_.Close();
  poster_lock_.Close();
}

ResultCode OverlayQueryPoster::Post(int64_t code, int64_t kind, std::u16string_view path,
                                    uint32_t timeout_ms, int32_t* answer) {
  if (!Askable(code, path)) return kVeskError;
  if (!is_open()) return kVeskItemNotExisted;
  OverlayQueryBlock* query = OverlayQueryIn(mapping_.data());
  Deadline deadline(timeout_ms);
  // A poster that died holding the lock left at most a query nobody waits
  // for; the code check below keeps its answer from being taken as ours.
  if (!Took(poster_lock_.Wait(deadline.LeftMs()))) return kVeskLockedByOther;
  Held posting(&poster_lock_);

  if (!Took(mutex_.Wait(deadline.LeftMs()))) return kVeskLockedByOther;
  {
    Held held(&mutex_);
    answered_.Reset();  // a late answer to a withdrawn query must not wake us
    query->code = code;
    query->kind_answer = kind;
    std::memcpy(query->path, path.data(), path.size() * sizeof(char16_t));
    query->path[path.size()] = u'\0';
  }
  posted_.Set();

  for (;;) {
    bool woken = Took(answered_.Wait(deadline.LeftMs()));
    // The mutex gets its own bound past the deadline: the server holds it
    // only while it answers, and the query should be withdrawn. A server
    // stuck holding it must not stall the poster (the shell's thread) for
    // good; the query it left posted is overwritten under the mutex, with
    // the answer event reset, by the next poster.
    if (!Took(mutex_.Wait(kWithdrawWaitMs))) return kVeskLockedByOther;
    Held held(&mutex_);
    if (query->code == kOverlayQueryNone) {  // the server answered ours
      *answer = static_cast<int32_t>(static_cast<uint64_t>(query->kind_answer) & 0xFFFFFFFFu);
      return kVeskOk;
    }
    if (!woken && deadline.LeftMs() == 0) {
      query->code = kOverlayQueryNone;  // withdrawn: a server that comes late writes nothing
      return kVeskLockedByOther;
    }
  }
}

}  // namespace vesk::platform
