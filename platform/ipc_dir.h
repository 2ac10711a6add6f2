// The per-user folder that holds every named object shared between processes
// (mappings, mutexes, events, readiness objects), and the checks made before
// anything in it is trusted.
//
// The folder is $VESK_IPC_DIR, else $XDG_RUNTIME_DIR/vesk, else
// /tmp/vesk-<uid>. It must be a real directory (not a symlink) owned by the
// effective user with no access for group or others; it is created with mode
// 0700 when missing. Every test points VESK_IPC_DIR at a fresh folder, so
// tests never see each other's objects.
#ifndef VESK_PLATFORM_IPC_DIR_H_
#define VESK_PLATFORM_IPC_DIR_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result_code.h"

namespace vesk::platform {

inline constexpr size_t kMaxObjectNameLength = 128;

// The folder in force, read from the environment at each call.
std::string IpcDirPath();

// Opens the folder (O_DIRECTORY, O_NOFOLLOW) into *dir_fd, creating it when
// missing, and checks owner and mode. kVeskDeny when a check fails,
// kVeskError when it cannot be created or opened.
[[nodiscard]] ResultCode OpenIpcDir(int* dir_fd);

// Object names: 1 to kMaxObjectNameLength characters of A-Z a-z 0-9 _ - .,
// not starting with a dot (dot names are kept for the layer's own files).
bool IsValidObjectName(std::string_view name);

// Opens the object file `file_name` inside `dir_fd` with `flags` (O_NOFOLLOW,
// O_CLOEXEC and O_NONBLOCK are added) and checks it with CheckObjectFile.
// kVeskItemNotExisted when there is no such file, kVeskDeny when it is a
// symlink or fails a check, kVeskError otherwise.
[[nodiscard]] ResultCode OpenObjectFile(int dir_fd, const std::string& file_name, int flags,
                                        int* fd);

// A regular file owned by the effective user with no group or other bits.
[[nodiscard]] ResultCode CheckObjectFile(int fd);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_IPC_DIR_H_
