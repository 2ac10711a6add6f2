/*
 * Builds and parses the command block's path list, finds the drive records and the query block
 * inside a mapped view, and publishes drive records that readers copy without a lock. A writer
 * brackets its stores with BeginWrite and EndWrite, which leave the change count odd during the
 * update and even afterwards. TryLoadDriveRecord copies every field between two loads of that
 * count and keeps the copy only when both loads give the same even value. LoadDriveRecord repeats
 * that attempt, yielding between tries. Every scan of text another process wrote is bounded by its
 * array's size, so a block with no NUL gives fewer paths or none.
 */
#include "platform/shell_channels.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace vesk::platform {
namespace {

// Every shared field is touched through atomic_ref, so that a reader racing a
// writer reads torn values only as a whole copy it then throws away, never
// as undefined behaviour. The writer stores every field with release (so the
// odd change count is seen before any of them) and the reader loads every
// field with acquire (so its second look at the count comes after all of
// them); no fences, which the thread sanitizer cannot follow.
template <typename T>
std::atomic_ref<T> Shared(T& field) {
  return std::atomic_ref<T>(field);
}
template <typename T>
std::atomic_ref<T> Shared(const T& field) {
  // atomic_ref needs a non-const referent; every caller of this overload only loads through it.
  return std::atomic_ref<T>(const_cast<T&>(field));
}

template <typename Unit, size_t N>
void StoreText(Unit (&to)[N], const Unit* from, size_t length) {
  // All N units are written, with zeros past `length`, so no tail of an older and longer text
  // survives; "0123" into the 37-char uuid writes 4 units and then 33 zeros.
  for (size_t i = 0; i < N; ++i) {
    Shared(to[i]).store(i < length ? from[i] : Unit{0}, std::memory_order_release);
  }
}

template <typename Unit, size_t N>
std::basic_string<Unit> LoadText(const Unit (&from)[N]) {
  std::basic_string<Unit> text;
  // The loop ends at the first NUL or after N units, so even a copy torn mid-write stays inside
  // the array.
  for (size_t i = 0; i < N; ++i) {
    Unit unit = Shared(from[i]).load(std::memory_order_acquire);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

template <typename Unit>
bool Fits(std::basic_string_view<Unit> text, size_t max_chars) {
  // max_chars is one less than the array size, which leaves room for the NUL. A NUL inside the
  // text would cut it short on load, so such a text is refused.
  return text.size() <= max_chars && text.find(Unit{0}) == std::basic_string_view<Unit>::npos;
}

// Marks the record as being written (odd count) and returns the count to
// store when done.
uint32_t BeginWrite(VeskDriveRecord* record) {
  uint32_t count = Shared(record->change_count).load(std::memory_order_relaxed);
  // OR-ing with 1 makes the count odd even if it was left odd before: 0 becomes 1 and the done
  // value is 2; 5 stays 5 and the done value is 6.
  Shared(record->change_count).store(count | 1u, std::memory_order_relaxed);
  return (count | 1u) + 1u;
}

void EndWrite(VeskDriveRecord* record, uint32_t count) {
  // The release store means a reader that sees this even count also sees every field stored before
  // it.
  Shared(record->change_count).store(count, std::memory_order_release);
}

}  // namespace

size_t BuildShellCommandBlock(int64_t command, uint64_t window, int64_t parameter,
                              std::span<const std::u16string> paths, ShellCommandBlock* block) {
  constexpr size_t kCapacity = std::size(ShellCommandBlock{}.paths);
  // Each path costs its length plus its NUL. Paths of 8 and 6 units give 1 + 9 + 7 = 17 units.
  size_t units = 1;  // the empty string that ends the list
  for (const std::u16string& path : paths) {
    if (path.find(u'\0') != std::u16string::npos) return 0;
    units += path.size() + 1;
    // All checks finish before anything is written, so a refused list leaves the block unchanged.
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
  // For 17 units the result is 24 + 34 = 58 bytes; a list that fills the whole capacity gives
  // exactly 32768.
  return offsetof(ShellCommandBlock, paths) + units * sizeof(char16_t);
}

std::vector<std::u16string> ReadShellCommandPaths(const ShellCommandBlock& block,
                                                  size_t max_paths) {
  std::vector<std::u16string> paths;
  const char16_t* at = block.paths;
  const char16_t* end = block.paths + std::size(block.paths);
  // A max_paths of 0 returns an empty list without reading the block.
  while (paths.size() < max_paths && at < end) {
    // The search is bounded by the units left in the block, so a path with no NUL is never read
    // past the end.
    const char16_t* nul = std::char_traits<char16_t>::find(at, end - at, u'\0');
    // Reaching `end` with no NUL drops the partial path; an empty string is the list terminator.
    if (nul == nullptr || nul == at) break;  // runs off the block, or the list's end
    paths.emplace_back(at, nul);
    at = nul + 1;
  }
  return paths;
}

VeskDriveRecord* DriveRecordsIn(unsigned char* view) {
  return reinterpret_cast<VeskDriveRecord*>(view);
}

OverlayQueryBlock* OverlayQueryIn(unsigned char* view) {
  // The query block starts 26 * 592 = 15392 bytes into the view.
  return reinterpret_cast<OverlayQueryBlock*>(view + kOverlayQueryOffset);
}

bool ReadOverlayQueryPath(const OverlayQueryBlock& block, std::u16string* path) {
  path->clear();
  const char16_t* nul = std::char_traits<char16_t>::find(block.path, std::size(block.path), u'\0');
  if (nul == nullptr) return false;
  path->assign(block.path, nul);
  return true;
}

void StoreDriveRecord(VeskDriveRecord* record, int32_t state, int32_t group_id,
                      std::string_view group_uuid, std::u16string_view container_folder) {
  // A text that does not fit is replaced by an empty view, so the record never holds a cut text.
  if (!Fits(group_uuid, kDriveRecordUuidChars)) group_uuid = {};
  if (!Fits(container_folder, kDriveRecordFolderChars)) container_folder = {};
  uint32_t done = BeginWrite(record);
  Shared(record->state).store(state, std::memory_order_release);
  Shared(record->group_id).store(group_id, std::memory_order_release);
  StoreText(record->group_uuid, group_uuid.data(), group_uuid.size());
  StoreText(record->container_folder, container_folder.data(), container_folder.size());
  Shared(record->reserved2).store(0, std::memory_order_release);
  Shared(record->reserved3).store(0, std::memory_order_release);
  // `mounted` is stored last, so a reader that sees 1 through LoadDriveRecordMounted also sees the
  // fields stored before it.
  Shared(record->mounted).store(1, std::memory_order_release);
  EndWrite(record, done);
}

void StoreDriveRecordNone(VeskDriveRecord* record) {
  uint32_t done = BeginWrite(record);
  // `mounted` is cleared first, so a flag-only reader stops treating the drive as mounted before
  // any field is cleared.
  Shared(record->mounted).store(0, std::memory_order_release);
  Shared(record->state).store(kDriveRecordNone, std::memory_order_release);
  Shared(record->group_id).store(0, std::memory_order_release);
  StoreText(record->group_uuid, "", 0);
  StoreText(record->container_folder, u"", 0);
  Shared(record->reserved2).store(0, std::memory_order_release);
  Shared(record->reserved3).store(0, std::memory_order_release);
  EndWrite(record, done);
}

bool TryLoadDriveRecord(const VeskDriveRecord& record, DriveRecordFields* out) {
  uint32_t before = Shared(record.change_count).load(std::memory_order_acquire);
  // An odd count means a writer is in the middle of an update, so the copy is not attempted.
  if (before & 1u) return false;
  DriveRecordFields copy;
  copy.mounted = Shared(record.mounted).load(std::memory_order_acquire);
  copy.state = Shared(record.state).load(std::memory_order_acquire);
  copy.group_id = Shared(record.group_id).load(std::memory_order_acquire);
  copy.group_uuid = LoadText(record.group_uuid);
  copy.container_folder = LoadText(record.container_folder);
  // A changed count means a writer began during the copy, for example 2 before and 3 or 4 after.
  // The copy is dropped and `out` is left untouched.
  if (Shared(record.change_count).load(std::memory_order_relaxed) != before) return false;
  *out = std::move(copy);
  return true;
}

bool LoadDriveRecord(const VeskDriveRecord& record, DriveRecordFields* out, int attempts) {
  // With attempts of 0 or less, no try is made and the result is false.
  for (int i = 0; i < attempts; ++i) {
    if (TryLoadDriveRecord(record, out)) return true;
    std::this_thread::yield();
  }
  return false;
}

int32_t LoadDriveRecordMounted(const VeskDriveRecord& record) {
  // This load does not check the change count; it relies only on the order in which writers store
  // `mounted`.
  return Shared(record.mounted).load(std::memory_order_acquire);
}

}  // namespace vesk::platform
