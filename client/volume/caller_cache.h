// The thread group of the threads that make driver requests, remembered so
// that a request does not read /proc/<tid>/status again (a create asks for
// its caller twice). The executable name is still read on every request.
#ifndef VESK_CLIENT_VOLUME_CALLER_CACHE_H_
#define VESK_CLIENT_VOLUME_CALLER_CACHE_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk::client {

class CallerCache {
 public:
  CallerCache() = default;
  ~CallerCache();
  CallerCache(const CallerCache&) = delete;
  CallerCache& operator=(const CallerCache&) = delete;

  // The group and executable base name of thread `tid`, as a fresh read of
  // /proc would give them: group 0 and an empty name when the thread is
  // gone, an empty name when its executable cannot be read.
  void Identify(uint32_t tid, uint32_t* group, std::string* name);

  // Threads remembered at once; a thread whose slot is taken replaces the
  // one in it.
  static constexpr size_t kSlots = 64;

 private:
  // Invariant: `entry` is an open descriptor of /proc/<tid> opened before
  // `group` was read through it, or -1 (and then the slot is empty). The
  // kernel ties the descriptor to that thread, not to the number: when the
  // thread ends, reads through it fail and the slot is emptied, so a
  // number given to a new thread (another process) never meets the old
  // group. A thread's group does not change while it lives (a thread that
  // executes a program from a non-main thread ends its own id), and the
  // name is read through the descriptor each time, so a remembered
  // identity says only what a fresh read would.
  struct Slot {
    std::mutex lock;
    uint32_t tid = 0;
    int entry = -1;
    uint32_t group = 0;
  };

  static void Empty(Slot& slot);

  std::array<Slot, kSlots> slots_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_CALLER_CACHE_H_
