// DriverRequestDispatcher: answers the driver's file-system requests. It
// checks each request against its code's row (fsd_codes.h), admits it to its
// volume through the volume's RequestGate for the whole run, runs the
// handler inside the common frame and completes the reply.
//
// The frame: a reply always carries the request's tag. A handler that
// returns normally gives its status with its code's reply size, also when
// the status is a failure. Bad input (FsdBadInput) gives kNtUnsuccessful with
// 24 bytes and no crash dump. Any other exception gives the same reply and
// reply-size word and then reaches the callback's guard, which writes the
// crash dump and returns 1.
#ifndef VESK_CLIENT_FS_FSD_DISPATCH_H_
#define VESK_CLIENT_FS_FSD_DISPATCH_H_

#include <cstddef>
#include <cstdint>

#include "client/fs/fs_hooks.h"
#include "client/fs/unserved_drive_release.h"
#include "client/volume/driver_channel.h"

namespace vesk::client {

class DriverRequestDispatcher {
 public:
  explicit DriverRequestDispatcher(FsHooks hooks,
                                   UnservedDriveReleaser::ReleaseFn release = ReleaseUnservedDrive);
  DriverRequestDispatcher(const DriverRequestDispatcher&) = delete;
  DriverRequestDispatcher& operator=(const DriverRequestDispatcher&) = delete;

  // Answers one request; returns 1. Codes without a handler leave reply and
  // reply-size word untouched. Requests that fail before a handler runs (a
  // bad header, drive or length, a volume not published, the remount flag on
  // a code that changes the volume) get kNtUnsuccessful with 24 bytes when
  // the buffer holds 24; a smaller buffer gets nothing and a word of 0.
  int DispatchDriverRequest(uint32_t code, const uint8_t* request, size_t request_length,
                            uint8_t* reply, size_t reply_capacity, uint32_t* reply_size);

  // The callback the driver loop registers: DispatchDriverRequest inside the
  // crash guard.
  DriverRequestCallback Callback();

  const FsHooks& hooks() const { return hooks_; }
  UnservedDriveReleaser& releaser() { return releaser_; }

 private:
  const FsHooks hooks_;
  UnservedDriveReleaser releaser_;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_DISPATCH_H_
