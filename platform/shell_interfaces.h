// The shell's side of a shell extension, as far as the extension sees it:
// the selection handed to a context menu (DataObjectLite), the menu it adds
// entries to (MenuModel), the record of a chosen entry (InvocationRecord),
// the user interface it may use (UiServices), and the three interfaces an
// extension implements.
//
// The host (the file manager) owns the data object, the menu and the
// interface services and hands them to the extension library; the library
// reaches the user only through the UiServices of the invocation record,
// since it carries its own copy of this platform layer.
#ifndef VESK_PLATFORM_SHELL_INTERFACES_H_
#define VESK_PLATFORM_SHELL_INTERFACES_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com_lite.h"

namespace vesk::platform {

inline constexpr ComGuid kIidIShellExtInit = MakeGuid("{000214E8-0000-0000-C000-000000000046}");
inline constexpr ComGuid kIidIContextMenu = MakeGuid("{000214E4-0000-0000-C000-000000000046}");
inline constexpr ComGuid kIidIShellIconOverlayIdentifier =
    MakeGuid("{0C6C4200-C589-11D0-999A-00C04FD655E1}");

// The selection of a context menu. Each entry is a path, or nullopt when
// the shell cannot name it; offers_drop_list false stands for a data object
// that has no drop list at all.
class DataObjectLite : public IUnknownLite {
 public:
  static constexpr uint32_t kFormatDropList = 15;  // CF_HDROP

  DataObjectLite(std::vector<std::optional<std::u16string>> entries, bool offers_drop_list = true)
      : entries_(std::move(entries)), offers_drop_list_(offers_drop_list) {}

  HRESULT QueryInterface(const ComGuid& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!(iid == kIidIUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknownLite*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Whether the selection is offered in `format`.
  virtual bool HasFormat(uint32_t format) const {
    return offers_drop_list_ && format == kFormatDropList;
  }
  virtual uint32_t DropCount() const { return static_cast<uint32_t>(entries_.size()); }
  // Like the shell's drop-list query: the length of entry `index` in UTF-16
  // units without its NUL (0 when it cannot be read); with a buffer, copies
  // as much as fits with a NUL.
  virtual uint32_t QueryDropPath(uint32_t index, char16_t* buffer, uint32_t capacity) const {
    if (index >= entries_.size() || !entries_[index]) return 0;
    const std::u16string& path = *entries_[index];
    if (buffer != nullptr && capacity > 0) {
      size_t n = std::min<size_t>(path.size(), capacity - 1);
      path.copy(buffer, n);
      buffer[n] = u'\0';
      return static_cast<uint32_t>(n);
    }
    return static_cast<uint32_t>(path.size());
  }

 protected:
  ~DataObjectLite() override = default;

 private:
  std::vector<std::optional<std::u16string>> entries_;
  bool offers_drop_list_;
  std::atomic<uint32_t> refs_{1};
};

// A menu the extension adds to: entries by position, each a separator, a
// string with a command id, or a popup holding a menu of its own.
class MenuModel {
 public:
  struct Item {
    enum class Kind { kSeparator, kString, kPopup };
    Kind kind = Kind::kSeparator;
    uint32_t id = 0;
    std::u16string text;
    int32_t bitmap = -1;  // icon group of the unchecked-state image, -1 none
    std::shared_ptr<MenuModel> popup;
  };

  // Inserts at `index` (at the end when past it).
  void Insert(uint32_t index, Item item) {
    size_t at = std::min<size_t>(index, items_.size());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  }
  void Append(Item item) { items_.push_back(std::move(item)); }
  // False when there is no entry at `index`.
  bool SetBitmap(uint32_t index, int32_t group) {
    if (index >= items_.size()) return false;
    items_[index].bitmap = group;
    return true;
  }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// What the user interface offers an extension. "ANSI" text is UTF-8 here.
class UiServices {
 public:
  static constexpr uint32_t kMbOk = 0;
  static constexpr int kIdOk = 1;

  virtual ~UiServices() = default;
  // Shows a message box owned by `owner` and returns the button chosen.
  virtual int MessageBox(uint64_t owner, std::u16string_view text, std::u16string_view caption,
                         uint32_t flags) = 0;
  // The active window of the calling thread, 0 when none.
  virtual uint64_t ActiveWindow() = 0;
};

// The chosen entry: a command offset, or a verb given as text.
struct InvocationRecord {
  uint64_t window = 0;              // owner for any user interface
  const char* verb_text = nullptr;  // non-null: the verb was given as text
  uint32_t verb_offset = 0;         // command offset, when verb_text is null
  UiServices* ui = nullptr;         // null: no user interface (boxes answer OK)
};

// Flags and request types of the context-menu interface.
inline constexpr uint32_t kCmfDefaultOnly = 0x1;
inline constexpr uint32_t kGcsVerbA = 0;
inline constexpr uint32_t kGcsHelpTextA = 1;
inline constexpr uint32_t kGcsValidateA = 2;
inline constexpr uint32_t kGcsVerbW = 4;
inline constexpr uint32_t kGcsHelpTextW = 5;
inline constexpr uint32_t kGcsValidateW = 6;
// Overlay information flags.
inline constexpr uint32_t kIsioiIconFile = 0x1;
inline constexpr uint32_t kIsioiIconIndex = 0x2;

class IShellExtInitLite : public IUnknownLite {
 public:
  // `folder` and `program_key` stand for the shell's folder id and class
  // key; both may be null.
  virtual HRESULT Initialize(const void* folder, DataObjectLite* data,
                             const void* program_key) = 0;
};

class IContextMenuLite : public IUnknownLite {
 public:
  virtual HRESULT QueryContextMenu(MenuModel* menu, uint32_t index, uint32_t first_id,
                                   uint32_t last_id, uint32_t flags) = 0;
  virtual HRESULT InvokeCommand(const InvocationRecord* record) = 0;
  // `buffer` holds `size` characters: bytes for the A types, char16_t for
  // the W types.
  virtual HRESULT GetCommandString(uintptr_t offset, uint32_t type, uint32_t* reserved,
                                   void* buffer, uint32_t size) = 0;
};

class IShellIconOverlayIdentifierLite : public IUnknownLite {
 public:
  virtual HRESULT IsMemberOf(const char16_t* path, uint32_t attributes) = 0;
  virtual HRESULT GetOverlayInfo(char16_t* buffer, int32_t size, int32_t* index,
                                 uint32_t* flags) = 0;
  virtual HRESULT GetPriority(int32_t* priority) = 0;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SHELL_INTERFACES_H_
