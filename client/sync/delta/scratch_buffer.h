// A byte buffer for transient data: it grows on demand and is never
// zero-filled, since every byte is written before it is read, and clearing
// fresh pages only to overwrite them costs a page fault each.
#ifndef VESK_CLIENT_SYNC_DELTA_SCRATCH_BUFFER_H_
#define VESK_CLIENT_SYNC_DELTA_SCRATCH_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace vesk::delta {

class ScratchBuffer {
 public:
  // Makes room for at least `size` bytes; the contents are not kept. False
  // when memory runs out.
  bool Reserve(size_t size) {
    if (size <= size_) return true;
    data_.reset(new (std::nothrow) uint8_t[size]);
    size_ = data_ ? size : 0;
    return data_ != nullptr;
  }
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_SCRATCH_BUFFER_H_
