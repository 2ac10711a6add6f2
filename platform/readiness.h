// Readiness and single-instance objects: a name that one process holds for
// as long as it lives. Whether it is held can be asked by anyone without
// disturbing the holder. The kernel lets go when the holder ends, kill -9
// included, so a dead program is never taken for a running one.
//
// Built on an open-file-description write lock on the file "<name>.ready" in
// the object folder (platform/ipc_dir.h); asking takes no lock at all
// (F_OFD_GETLK). The lock belongs to the open file, which is closed on exec;
// a forked child that does not exec shares it with its parent.
#ifndef VESK_PLATFORM_READINESS_H_
#define VESK_PLATFORM_READINESS_H_

#include <string_view>

#include "util/result_code.h"

namespace vesk::platform {

class ReadinessObject {
 public:
  // Takes `name` for this process. kVeskItemExisted when another holder (in
  // this process or another) has it; kVeskDeny when the folder or the file
  // fails a check.
  [[nodiscard]] static ResultCode Acquire(std::string_view name, ReadinessObject* out);

  ReadinessObject() = default;
  ReadinessObject(ReadinessObject&& other) noexcept;
  ReadinessObject& operator=(ReadinessObject&& other) noexcept;
  ReadinessObject(const ReadinessObject&) = delete;
  ReadinessObject& operator=(const ReadinessObject&) = delete;
  ~ReadinessObject() { Release(); }

  bool held() const { return fd_ >= 0; }
  // Lets the name go; from then on it does not exist unless taken again.
  void Release();

 private:
  int fd_ = -1;
};

// True while some process holds `name`. Never takes or changes a lock.
bool ReadinessObjectExists(std::string_view name);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_READINESS_H_
