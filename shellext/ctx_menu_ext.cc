/*
 * Implements the context-menu shell extension. Initialize reads the selection, checks that the
 * first readable path's drive is mounted in the client's shared query mapping, and picks a layout:
 * one entry for a drive root, or a popup for anything else. It also records the listed paths.
 * QueryContextMenu inserts the items with ids counted from first_id, InvokeCommand maps the chosen
 * offset to a command posted to the client, and GetCommandString answers help text and verbs from
 * the same entry tables. The layout, drive index and path list are shared state, so Initialize
 * must succeed first; until it does the layout is kNone and no items are added.
 */
#include "shellext/ctx_menu_ext.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "platform/named_mapping.h"
#include "platform/shell_channel_posts.h"
#include "platform/shell_channels.h"
#include "platform/text.h"
#include "shellext/class_ids.h"

namespace vesk::shellext {

using namespace platform;

namespace {

// offset is the command's distance from first_id, which the shell passes back to InvokeCommand and
// GetCommandString.
struct MenuEntry {
  uint32_t offset;
  std::u16string_view text;  // the help text is the same
  std::string_view verb;
};

constexpr MenuEntry kRootEntries[] = {{0, u"关闭澄岚盘", "VeskLogout"}};
constexpr MenuEntry kSubmenuEntries[] = {{0, u"文件安全", "VeskSecurity"},
                                         {1, u"文件历史", "VeskFileHistory"},
                                         {2, u"澄岚团", "VeskSubMenu"}};

// Entry `index` of the selection, or nullopt when it cannot be read or is
// longer than a path may be (such a path is skipped, never cut).
std::optional<std::u16string> ReadEntry(const DataObjectLite& data, uint32_t index) {
  // The first call, made without a buffer, yields the length. The second must copy exactly that
  // many units, or the entry is skipped.
  uint32_t length = data.QueryDropPath(index, nullptr, 0);
  if (length == 0 || length > CVeskCtxMenuExt::kMaxPathChars) return std::nullopt;
  // One unit more than the longest accepted path leaves room for the NUL.
  char16_t buffer[CVeskCtxMenuExt::kMaxPathChars + 1];
  uint32_t copied = data.QueryDropPath(index, buffer, sizeof buffer / sizeof buffer[0]);
  if (copied != length) return std::nullopt;
  return std::u16string(buffer, copied);
}

int DriveIndexOf(std::u16string_view path) {
  // Case is ignored, so "d:\x" and "D:\x" both give 3; an empty path or a non-letter gives -1.
  char16_t letter = path.empty() ? u'\0' : path[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  return letter >= u'A' && letter <= u'Z' ? letter - u'A' : -1;
}

// Copies `text` into a buffer of `size` units with a NUL, cut to fit.
void CopyCut(std::u16string_view text, char16_t* buffer, uint32_t size) {
  // size must be at least 1; GetCommandString rejects 0 before calling.
  size_t n = std::min<size_t>(text.size(), size - 1);
  text.copy(buffer, n);
  buffer[n] = u'\0';
}

// UTF-8 into `size` bytes with a NUL, cut at a character boundary.
void CopyCut(std::string_view text, char* buffer, uint32_t size) {
  size_t n = std::min<size_t>(text.size(), size - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.copy(buffer, n);
  buffer[n] = '\0';
}

}  // namespace

HRESULT CVeskCtxMenuExt::Create(const ComGuid& iid, void** out) {
  auto* object = new (std::nothrow) CVeskCtxMenuExt();
  if (object == nullptr) return E_OUTOFMEMORY;
  object->AddRef();
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

HRESULT CVeskCtxMenuExt::QueryInterface(const ComGuid& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // IUnknown, IShellExtInit and the library's own interface all resolve to the same base pointer.
  if (iid == kIidIUnknown || iid == kIidIShellExtInit || iid == kIidIVeskCtxMenuExt) {
    *out = static_cast<IShellExtInitLite*>(this);
  } else if (iid == kIidIContextMenu) {
    *out = static_cast<IContextMenuLite*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CVeskCtxMenuExt::Release() {
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CVeskCtxMenuExt::Initialize(const void*, DataObjectLite* data, const void*) try {
  // Reset first so that any failure below leaves the menu empty.
  layout_ = Layout::kNone;  // until this selection is known to be ours
  if (data == nullptr || !data->HasFormat(DataObjectLite::kFormatDropList)) return E_INVALIDARG;
  uint32_t entries = data->DropCount();
  if (entries == 0) return E_INVALIDARG;
  more_than_64_ = entries > kMaxListedEntries;

  NamedMapping mapping;
  if (NamedMapping::Open(kShellQueryMappingName, kShellQueryMappingSize, &mapping) != kVeskOk) {
    return E_INVALIDARG;  // the client is not running
  }
  std::optional<std::u16string> first;
  // The first readable entry alone decides the drive and the layout; unreadable entries before it
  // are skipped.
  for (uint32_t i = 0; i < entries && !first; ++i) first = ReadEntry(*data, i);
  if (!first) return E_INVALIDARG;
  int drive = DriveIndexOf(*first);
  if (drive < 0) return E_INVALIDARG;
  // drive is 0..25 here, which indexes the client's per-drive records; only a record that reads as
  // mounted (1) is accepted.
  if (LoadDriveRecordMounted(DriveRecordsIn(mapping.data())[drive]) != 1) return E_INVALIDARG;
  drive_index_ = drive;
  // A path under four units, such as "D:\", counts as the drive root, while "D:\a" gets the
  // submenu.
  layout_ = first->size() < 4 ? Layout::kDriveRoot : Layout::kSubmenu;

  // The list: every readable path in order while it fits with the final NUL;
  // past 64 entries none at all.
  paths_.clear();
  path_units_ = 0;
  if (!more_than_64_) {
    for (uint32_t i = 0; i < entries; ++i) {
      std::optional<std::u16string> path = ReadEntry(*data, i);
      if (!path) continue;
      // Each path costs its length plus its NUL, and one more unit stays reserved for the final
      // NUL. The first path that does not fit ends the list, even if later ones are shorter.
      if (path_units_ + path->size() + 1 + 1 > kPathListUnits) break;
      path_units_ += path->size() + 1;
      paths_.push_back(std::move(*path));
    }
  }
  path_units_ += 1;  // the final NUL
  // count_ is the number of listed paths, not the size of the selection; it is 0 when there are
  // more than 64 entries.
  count_ = static_cast<uint32_t>(paths_.size());
  return S_OK;
} catch (...) {
  return E_INVALIDARG;
}

HRESULT CVeskCtxMenuExt::QueryContextMenu(MenuModel* menu, uint32_t index, uint32_t first_id,
                                          uint32_t last_id, uint32_t flags) {
  // Returning success with 0 tells the shell that no ids were used.
  if ((flags & kCmfDefaultOnly) != 0 || menu == nullptr || layout_ == Layout::kNone) {
    return MakeSuccess(0);
  }
  uint16_t used = 0;
  try {
    uint32_t needed = layout_ == Layout::kDriveRoot ? 1 : 3;
    // last_id < first_id is tested first so that the subtraction cannot wrap.
    if (last_id < first_id || last_id - first_id + 1 < needed) return MakeSuccess(0);
    // A default Item goes on each side of the entry.
    menu->Insert(index, MenuModel::Item{});
    MenuModel::Item entry;
    if (layout_ == Layout::kDriveRoot) {
      entry.kind = MenuModel::Item::Kind::kString;
      entry.id = first_id;
      entry.text = kRootEntries[0].text;
      menu->Insert(index + 1, std::move(entry));
      used = 1;
    } else {
      auto popup = std::make_shared<MenuModel>();
      for (uint32_t i = 0; i < 2; ++i) {
        MenuModel::Item item;
        item.kind = MenuModel::Item::Kind::kString;
        item.id = first_id + i;
        item.text = kSubmenuEntries[i].text;
        popup->Append(std::move(item));
      }
      entry.kind = MenuModel::Item::Kind::kPopup;
      entry.id = first_id + 2;
      entry.text = kSubmenuEntries[2].text;
      entry.popup = std::move(popup);
      menu->Insert(index + 1, std::move(entry));
      used = 3;
    }
    menu->SetBitmap(index + 1, kMenuIconGroup);
    menu->Insert(index + 2, MenuModel::Item{});
  } catch (...) {
  }
  // If an exception is thrown after an entry has been inserted, used still reports the ids it
  // took.
  return MakeSuccess(used);
}

void CVeskCtxMenuExt::Send(int64_t command, int64_t parameter, bool with_paths,
                           uint64_t window) const {
  auto block = std::make_unique<ShellCommandBlock>();
  std::span<const std::u16string> paths;
  if (with_paths) paths = paths_;
  size_t length = BuildShellCommandBlock(command, window, parameter, paths, block.get());
  // A zero length means no block was built, so nothing is posted.
  if (length == 0) return;
  // A missing channel (no client) or one that stays busy drops the command
  // without notice.
  (void)PostShellCommand(block.get(), length, kCommandWaitMs);
}

HRESULT CVeskCtxMenuExt::InvokeCommand(const InvocationRecord* record) try {
  // Only invocation by offset is handled; a non-null verb string is refused.
  if (record == nullptr || record->verb_text != nullptr) return E_INVALIDARG;
  uint64_t window = record->ui != nullptr ? record->ui->ActiveWindow() : 0;
  uint32_t offset = record->verb_offset;
  if (layout_ == Layout::kDriveRoot && offset == 0) {
    Send(kShellCommandReleaseDrive, drive_index_, false, window);
    return S_OK;
  }
  if (layout_ == Layout::kSubmenu && offset == 0) {
    // The parameter is count_, the number of listed paths sent with the block.
    Send(kShellCommandFileSecurity, count_, true, window);
    return S_OK;
  }
  if (layout_ == Layout::kSubmenu && offset == 1) {
    // count_ of 0, which happens when the selection is over 64 entries or no path fits, also takes
    // this path, with an empty list.
    if (count_ <= 1) {
      Send(kShellCommandFileHistory, count_, true, window);
      return S_OK;
    }
    // The refusal goes out first: the box must not hold up the channel.
    Send(kShellCommandNone, 0, false, window);
    if (record->ui != nullptr) {
      record->ui->MessageBox(record->window, u"只能选择一个文件。", u"澄岚团文件历史",
                             UiServices::kMbOk);
    }
    return E_INVALIDARG;
  }
  // Any other offset or layout still posts a kShellCommandNone before failing.
  Send(kShellCommandNone, 0, false, window);
  return E_INVALIDARG;
} catch (...) {
  return E_FAIL;
}

HRESULT CVeskCtxMenuExt::GetCommandString(uintptr_t offset, uint32_t type, uint32_t*,
                                          void* buffer, uint32_t size) try {
  std::span<const MenuEntry> entries;
  // With layout kNone, entries stays empty, so every offset is refused.
  if (layout_ == Layout::kDriveRoot) entries = kRootEntries;
  if (layout_ == Layout::kSubmenu) entries = kSubmenuEntries;
  const MenuEntry* entry = nullptr;
  for (const MenuEntry& candidate : entries) {
    if (candidate.offset == offset) entry = &candidate;
  }
  if (entry == nullptr) return E_INVALIDARG;
  // The validate types only confirm that the offset names an entry.
  if (type == kGcsValidateA || type == kGcsValidateW) return S_OK;
  if (buffer == nullptr || size == 0) return E_INVALIDARG;
  switch (type) {
    case kGcsHelpTextA:
      // The A types get UTF-8 cut at a character boundary, and the W types get UTF-16.
      CopyCut(Utf16ToUtf8(entry->text), static_cast<char*>(buffer), size);
      return S_OK;
    case kGcsVerbA:
      CopyCut(entry->verb, static_cast<char*>(buffer), size);
      return S_OK;
    case kGcsHelpTextW:
      CopyCut(entry->text, static_cast<char16_t*>(buffer), size);
      return S_OK;
    case kGcsVerbW:
      CopyCut(Utf8ToUtf16(entry->verb), static_cast<char16_t*>(buffer), size);
      return S_OK;
    default:
      return E_INVALIDARG;
  }
} catch (...) {
  return E_FAIL;
}

}  // namespace vesk::shellext
