// The file behind a named mutex, event or mapping, and the rule that gives it
// the lifetime of a Windows named object: it exists while some handle to it is
// open, in any process.
//
// Every handle holds a shared flock on its file for as long as it is open, and
// the kernel drops it when the process ends, kill -9 included. A file that no
// handle holds is stale: Open reports it missing and removes it, Create
// replaces it. Only a remover ever holds the lock exclusively, and it unlinks
// the file before letting go, so whoever gets the shared lock on a file that
// is still linked under its name has a live object.
//
// A new object is made complete under a hidden temporary name, locked, and
// then published with link(); nobody ever sees a half-made object. Files are
// opened with O_NOFOLLOW and checked for owner, mode and size before use, and
// their blocks are allocated in full (a sparse page of a full tmpfs would
// raise SIGBUS on the first store).
#ifndef VESK_PLATFORM_SHARED_OBJECT_H_
#define VESK_PLATFORM_SHARED_OBJECT_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "util/result_code.h"

namespace vesk::platform {

class SharedObjectFile {
 public:
  // Each kind has its own file suffix, so a mutex and an event may share a name.
  enum class Kind { kMutex, kEvent, kMapping };

  // Fills a new block before it is published; false abandons the creation.
  using Initializer = std::function<bool(void* block)>;
  // Undoes what the initializer did to a block that lost the race to be
  // published (for instance releases a mutex it took), before it is unmapped.
  using Discarder = std::function<void(void* block)>;

  // Opens the live object `name`, or creates it with `size` bytes that `init`
  // fills. *existed tells which. An existing object must have exactly `size`
  // bytes. Errors: kVeskDeny (folder or file fails a check),
  // kVeskNoMoreMemory (no room for the blocks), kVeskError.
  [[nodiscard]] static ResultCode Create(Kind kind, std::string_view name, uint64_t size,
                                         const Initializer& init, const Discarder& discard,
                                         SharedObjectFile* out, bool* existed);

  // Opens the live object `name`. `size` is the size it must have; 0 takes
  // whatever non-zero size it has. kVeskItemNotExisted when there is none.
  [[nodiscard]] static ResultCode Open(Kind kind, std::string_view name, uint64_t size,
                                       SharedObjectFile* out);

  SharedObjectFile() = default;
  SharedObjectFile(SharedObjectFile&& other) noexcept;
  SharedObjectFile& operator=(SharedObjectFile&& other) noexcept;
  SharedObjectFile(const SharedObjectFile&) = delete;
  SharedObjectFile& operator=(const SharedObjectFile&) = delete;
  ~SharedObjectFile() { Close(); }

  bool is_open() const { return data_ != nullptr; }
  void* data() const { return data_; }
  uint64_t size() const { return size_; }

  // Unmaps the block and closes the file (dropping this handle's hold).
  void Close();
  // Forgets the block and the file without unmapping or closing them: they
  // stay for the rest of the process. For a mutex still owned here, whose
  // memory the kernel reads when the owning thread ends.
  void Abandon();

 private:
  SharedObjectFile(int fd, void* data, uint64_t size) : fd_(fd), data_(data), size_(size) {}

  int fd_ = -1;
  void* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SHARED_OBJECT_H_
