/*
 * Lays a command and its path list into the shared block, sizing the whole list before any write
 * so a refused list leaves the block untouched.
 */
#include "client/app/shell_command_block.h"

#include <cstring>

namespace vesk::client {

size_t BuildShellCommandBlock(int64_t command, uint64_t window, int64_t parameter,
                              std::span<const std::u16string> paths, ShellCommandBlock* block) {
  constexpr size_t kCapacity = std::size(ShellCommandBlock{}.paths);
  // Two paths of 8 and 6 units give 1 + 9 + 7 = 17 units; any total above the array's length
  // refuses the list.
  size_t units = 1;  // the empty string that ends the list
  for (const std::u16string& path : paths) {
    if (path.find(u'\0') != std::u16string::npos) return 0;
    units += path.size() + 1;
    if (units > kCapacity) return 0;
  }
  block->command = command;
  block->window = window;
  block->parameter = parameter;
  char16_t* out = block->paths;
  for (const std::u16string& path : paths) {
    std::memcpy(out, path.data(), path.size() * sizeof(char16_t));
    out += path.size();
    *out++ = u'\0';
  }
  *out = u'\0';
  return offsetof(ShellCommandBlock, paths) + units * sizeof(char16_t);
}

}  // namespace vesk::client
