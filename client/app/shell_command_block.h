// The shell command channel: the named mapping through which the shell
// extension hands the client a command and the paths the user selected, and
// through which a second instance of the client wakes the running one.
#ifndef VESK_CLIENT_APP_SHELL_COMMAND_BLOCK_H_
#define VESK_CLIENT_APP_SHELL_COMMAND_BLOCK_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vesk::client {

static_assert(std::endian::native == std::endian::little,
              "the block is shared in host order, which must be little-endian");

inline constexpr char kShellCommandMappingName[] = "vesk_ipc_shared_mem";
inline constexpr char kShellCommandMutexName[] = "vesk_ipc_shared_mutex";
inline constexpr char kShellCommandEventName[] = "vesk_ipc_shared_event";
inline constexpr size_t kShellCommandMappingSize = 32768;

// Commands the command server acts on; it ignores every other value.
enum ShellCommand : int64_t {
  kShellCommandShareFiles = 1,
  kShellCommandWakeClient = 2,  // a second instance started: tell the GUI program
  kShellCommandReleaseDrive = 4,
  kShellCommandCacheFiles = 10,
  kShellCommandFileSecurity = 12,
  kShellCommandFileHistory = 13,
};

// At offset 0 of the mapping, little-endian.
struct ShellCommandBlock {
  int64_t command;
  uint64_t window;    // the sender's window, or 0; the client does not use it
  int64_t parameter;  // drive index (command 4) or the number of paths
  // UTF-16 paths, each NUL-terminated, back to back, the list ended by one
  // more NUL.
  char16_t paths[(kShellCommandMappingSize - 24) / sizeof(char16_t)];
};
static_assert(sizeof(ShellCommandBlock) == kShellCommandMappingSize);
static_assert(offsetof(ShellCommandBlock, window) == 8);
static_assert(offsetof(ShellCommandBlock, parameter) == 16);
static_assert(offsetof(ShellCommandBlock, paths) == 24);

// A second instance writes only the command and the window word.
inline constexpr size_t kWakeBlockLength = 16;

// Fills `block` with a command and its path list. Returns the number of bytes
// that carry the command (head, paths and the closing NUL), or 0, leaving the
// block as it was, when the paths do not fit or one holds a NUL.
size_t BuildShellCommandBlock(int64_t command, uint64_t window, int64_t parameter,
                              std::span<const std::u16string> paths, ShellCommandBlock* block);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_SHELL_COMMAND_BLOCK_H_
