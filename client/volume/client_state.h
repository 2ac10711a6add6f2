// ClientState: the client's global record, entry 0 of the volume table.
// Start-up fills it; the user-information command sets the identity.
#ifndef VESK_CLIENT_VOLUME_CLIENT_STATE_H_
#define VESK_CLIENT_VOLUME_CLIENT_STATE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/vesk_util.h"

namespace vesk::client {

// The unit of file data on the wire, of block maps and of space checks.
inline constexpr int32_t kClientBlockSize = 0x40000;

// Client flag word bits, sent to the driver and tested by the request
// handlers: a file that is read-only on the server may be read (bit 0), and
// resized, deleted or have its mode set (bit 1).
inline constexpr uint32_t kClientFlagReadServerReadOnly = 0x1;
inline constexpr uint32_t kClientFlagChangeServerReadOnly = 0x2;

// Who this client is on the server; empty until the user information arrives.
struct ClientIdentity {
  int64_t client_id = 0;
  std::string user_uuid;  // dashed 36-character form
  int32_t user_id = 0;
  Guid client_uuid{};  // notifications carrying it are this client's own changes
};

struct ClientState {
  // Written by start-up before any other thread runs, then only read.
  uint32_t process_id = 0;
  int32_t block_size = 0;
  std::u16string app_data_folder;  // empty when the system names none

  // Bits set at start-up, read by the request handlers on other threads.
  std::atomic<uint32_t> client_flags{0};

  // The process id of the GUI program the client started last, 0 when none
  // runs. Set as soon as the program is spawned (before it is ready) and
  // read without waiting for a start in progress.
  std::atomic<uint32_t> gui_process_id{0};

  ClientIdentity Identity() const {
    std::lock_guard<std::mutex> guard(identity_lock);
    return identity;
  }
  void SetIdentity(const ClientIdentity& value) {
    std::lock_guard<std::mutex> guard(identity_lock);
    identity = value;
  }

 private:
  // The identity is replaced on a channel thread while any thread may read
  // it, so it is copied in and out under this lock.
  mutable std::mutex identity_lock;
  ClientIdentity identity;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_CLIENT_STATE_H_
