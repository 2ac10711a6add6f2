/*
 * Builds the query channel's named objects and serves its queries one at a time. Each wake-up
 * takes the channel mutex, lets AnswerOverlayQuery rewrite the block and clear its code, sets the
 * answered event only when a query was there, and releases the mutex. Stop requests are looked at
 * around each bounded wait.
 */
#include "client/app/query_server.h"

#include <string>

#include "client/app/command_server.h"
#include "client/app/query_answers.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"

namespace vesk::client {

// Stops at the first failure and returns its code; the objects made before it stay in `out`.
ResultCode CreateQueryChannel(QueryChannelObjects* out) {
  ResultCode rc = platform::NamedMutex::Create(platform::kShellQueryMutexName, false, &out->mutex);
  if (rc == kVeskOk) {
    rc = platform::NamedEvent::Create(platform::kShellQueryPostedEventName,
                                      platform::EventReset::kAuto, false, &out->posted);
  }
  if (rc == kVeskOk) {
    rc = platform::NamedEvent::Create(platform::kShellQueryAnsweredEventName,
                                      platform::EventReset::kAuto, false, &out->answered);
  }
  if (rc == kVeskOk) {
    rc =
        platform::NamedMutex::Create(platform::kShellQueryPosterLockName, false, &out->poster_lock);
  }
  if (rc == kVeskOk) {
    rc = platform::NamedMapping::Create(platform::kShellQueryMappingName,
                                        platform::kShellQueryMappingSize, &out->mapping);
  }
  return rc;
}

bool AnswerOverlayQuery(platform::OverlayQueryBlock* query) {
  const int64_t code = query->code;
  if (code == platform::kOverlayQueryNone) return false;  // answered or withdrawn already
  bool write = true;
  int32_t answer = 0;
  if (code == platform::kOverlayQueryPathState) {
    std::u16string path;
    if (platform::ReadOverlayQueryPath(*query, &path)) {
      const int64_t kind = query->kind_answer;
      // A fault while answering leaves the answer at 0.
      answer = platform::GuardedCall<int32_t>(0, [&] { return AnswerPathQuery(path, kind); });
    }
  } else if (code != platform::kOverlayQueryUnused20 && code != platform::kOverlayQueryUnused21) {
    // Codes other than 20, 21 and 22 leave the word untouched, yet the code is still cleared and
    // the answer event set.
    write = false;
  }
  if (write) {
    // Only the low 32 bits carry the answer and the high half is kept: a kind of (7 << 32) | 5,
    // which answers 0, leaves 7 << 32.
    const uint64_t high = static_cast<uint64_t>(query->kind_answer) & 0xFFFFFFFF00000000ull;
    query->kind_answer = static_cast<int64_t>(high | static_cast<uint32_t>(answer));
  }
  query->code = platform::kOverlayQueryNone;
  return true;
}

void QueryServerThread(QueryChannelObjects* channel, const std::function<bool()>& stop_requested) {
  platform::OverlayQueryBlock* query = platform::OverlayQueryIn(channel->mapping.data());
  while (!stop_requested()) {
    const platform::WaitResult woken = channel->posted.Wait(kServerPollMs);
    if (woken == platform::WaitResult::kTimeout) continue;
    if (stop_requested()) break;
    if (woken == platform::WaitResult::kFailed) {
      platform::DebugOutput("shell", "the query channel's event failed; the server ends");
      break;
    }
    platform::WaitResult taken;
    // The mutex is retried each kServerPollMs until taken or a stop is asked; a failed or
    // timed-out wait drops this wake-up.
    do {
      taken = channel->mutex.Wait(kServerPollMs);
    } while (taken == platform::WaitResult::kTimeout && !stop_requested());
    if (taken != platform::WaitResult::kSignaled && taken != platform::WaitResult::kAbandoned) {
      continue;
    }
    bool answered = false;
    // An abandoned mutex means the block may be half written, so it is dropped unanswered and no
    // answer event is set.
    if (taken == platform::WaitResult::kAbandoned) {
      query->code = platform::kOverlayQueryNone;  // its poster died while writing it
    } else {
      answered = AnswerOverlayQuery(query);
    }
    if (answered) channel->answered.Set();
    channel->mutex.Release();
  }
}

}  // namespace vesk::client
