// The context-menu handler: on the root of one of the client's mounted
// drives an entry that releases the drive; anywhere else on such a drive a
// submenu with the file-security and file-history requests. A chosen entry
// becomes a ShellCommandBlock in the client's command channel; no answer is
// awaited.
#ifndef VESK_SHELLEXT_CTX_MENU_EXT_H_
#define VESK_SHELLEXT_CTX_MENU_EXT_H_

#include <atomic>
#include <string>
#include <vector>

#include "platform/shell_interfaces.h"
#include "shellext/module.h"

namespace vesk::shellext {

class CVeskCtxMenuExt final : public platform::IShellExtInitLite,
                              public platform::IContextMenuLite {
 public:
  // The creation function of the class's factory.
  static platform::HRESULT Create(const platform::ComGuid& iid, void** out);

  // The path list holds at most this many UTF-16 units, every NUL included:
  // what the command block's path field takes.
  static constexpr size_t kPathListUnits = 16372;
  // Paths longer than this are not read (the shell's path limit).
  static constexpr uint32_t kMaxPathChars = 259;
  static constexpr uint32_t kMaxListedEntries = 64;
  // How long a command waits for a busy command channel before it is dropped.
  static constexpr uint32_t kCommandWaitMs = 10;

  platform::HRESULT QueryInterface(const platform::ComGuid& iid, void** out) override;
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;

  platform::HRESULT Initialize(const void* folder, platform::DataObjectLite* data,
                               const void* program_key) override;
  platform::HRESULT QueryContextMenu(platform::MenuModel* menu, uint32_t index, uint32_t first_id,
                                     uint32_t last_id, uint32_t flags) override;
  platform::HRESULT InvokeCommand(const platform::InvocationRecord* record) override;
  platform::HRESULT GetCommandString(uintptr_t offset, uint32_t type, uint32_t* reserved,
                                     void* buffer, uint32_t size) override;

 private:
  enum class Layout { kNone, kDriveRoot, kSubmenu };

  CVeskCtxMenuExt() = default;
  ~CVeskCtxMenuExt() override = default;

  // Sends `command` with the path list, or (`with_paths` false) none.
  void Send(int64_t command, int64_t parameter, bool with_paths, uint64_t window) const;

  ModuleLock module_lock_;
  std::atomic<uint32_t> refs_{0};
  Layout layout_ = Layout::kNone;
  std::vector<std::u16string> paths_;  // the path list
  size_t path_units_ = 0;              // its length, every NUL included
  uint32_t count_ = 0;                 // paths in the list; 0 past 64 entries
  bool more_than_64_ = false;
  int drive_index_ = -1;  // from the first readable path
};

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_CTX_MENU_EXT_H_
