// The two shared-memory channels between the client and the shell extension.
//
// The command channel ("vesk_ipc_shared_mem"): the context menu, or a second
// instance of the client, writes a ShellCommandBlock and sets the event; the
// client's command server acts on it.
//
// The drive-and-query channel ("vesk_ipc_shared_mem2"): 26 VeskDriveRecords,
// one per drive letter, that tell the extension which drives are the
// client's, followed by one OverlayQueryBlock through which the overlay
// handlers ask the client's query server about one path.
//
// Every record here is little-endian and fixed-width; readers never trust a
// count, an index or a text of a block another process wrote.
#ifndef VESK_PLATFORM_SHELL_CHANNELS_H_
#define VESK_PLATFORM_SHELL_CHANNELS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

static_assert(std::endian::native == std::endian::little,
              "the blocks are shared in host order, which must be little-endian");

// ---- Command channel ----

inline constexpr char kShellCommandMappingName[] = "vesk_ipc_shared_mem";
inline constexpr char kShellCommandMutexName[] = "vesk_ipc_shared_mutex";
inline constexpr char kShellCommandEventName[] = "vesk_ipc_shared_event";  // auto-reset
inline constexpr size_t kShellCommandMappingSize = 32768;

// Commands the command server acts on; it ignores every other value.
enum ShellCommand : int64_t {
  kShellCommandNone = 0,  // written by the context menu when it refuses a choice
  kShellCommandShareFiles = 1,
  kShellCommandWakeClient = 2,  // a second instance started: tell the GUI program
  kShellCommandReleaseDrive = 4,
  kShellCommandCacheFiles = 10,
  kShellCommandFileSecurity = 12,
  kShellCommandFileHistory = 13,
};

// At offset 0 of the mapping.
struct ShellCommandBlock {
  int64_t command;
  uint64_t window;    // the sender's window, or 0; the client does not use it
  int64_t parameter;  // drive index (command 4) or the number of paths
  // UTF-16 paths, each NUL-terminated, back to back, the list ended by one
  // more NUL.
  char16_t paths[(kShellCommandMappingSize - 24) / sizeof(char16_t)];
};
static_assert(sizeof(ShellCommandBlock) == kShellCommandMappingSize);
static_assert(offsetof(ShellCommandBlock, command) == 0);
static_assert(offsetof(ShellCommandBlock, window) == 8);
static_assert(offsetof(ShellCommandBlock, parameter) == 16);
static_assert(offsetof(ShellCommandBlock, paths) == 24);
static_assert(sizeof(ShellCommandBlock::paths) == 32744);

// A second instance writes only the command and the window word.
inline constexpr size_t kWakeBlockLength = 16;

// Fills `block` with a command and its path list. Returns the number of bytes
// that carry the command (head, paths and the closing NUL), or 0, leaving the
// block as it was, when the paths do not fit or one holds a NUL.
size_t BuildShellCommandBlock(int64_t command, uint64_t window, int64_t parameter,
                              std::span<const std::u16string> paths, ShellCommandBlock* block);

// The path list of `block`, in order, at most `max_paths` of them. The list
// ends at its empty string or at the end of the block; a path that runs to
// the end of the block without its NUL is not complete and is left out.
std::vector<std::u16string> ReadShellCommandPaths(const ShellCommandBlock& block, size_t max_paths);

// ---- Drive-and-query channel ----

inline constexpr char kShellQueryMappingName[] = "vesk_ipc_shared_mem2";
inline constexpr char kShellQueryMutexName[] = "vesk_ipc_shared_mutex2";
inline constexpr char kShellQueryPostedEventName[] = "vesk_ipc_shared_event2";    // auto-reset
inline constexpr char kShellQueryAnsweredEventName[] = "vesk_ipc_shared_event3";  // auto-reset
// Held by a poster across post, wait and read, so that posters of different
// processes never take each other's answers.
inline constexpr char kShellQueryPosterLockName[] = "vesk_ipc_shared_querylock";
inline constexpr size_t kShellQueryMappingSize = 0xD800;  // 55296

inline constexpr size_t kDriveRecordCount = 26;

// VeskDriveRecord::state.
inline constexpr int32_t kDriveRecordNone = -1;     // not a drive of the client
inline constexpr int32_t kDriveRecordGroup = 0;     // a mounted group drive
inline constexpr int32_t kDriveRecordPersonal = 1;  // a mounted personal drive

inline constexpr size_t kDriveRecordUuidChars = 36;
inline constexpr size_t kDriveRecordFolderChars = 259;

// One per drive index (letter minus 'A'), at offset index * 592.
//
// Writers (the client, one at a time) and readers (any process) take no lock.
// `change_count` is odd while a writer changes the record; a reader keeps
// what it copied only when the count was even before and unchanged after its
// copy (LoadDriveRecord). Readers that look only at `mounted` see it set to 1
// after every other field and to 0 before any is cleared.
struct VeskDriveRecord {
  int32_t state;
  int32_t group_id;                            // 0 when none
  char group_uuid[kDriveRecordUuidChars + 1];  // ASCII, NUL-terminated; empty when none
  uint8_t reserved1[3];
  int32_t mounted;  // 1 while the client has the drive mounted
  char16_t container_folder[kDriveRecordFolderChars + 1];  // NUL-terminated; empty when none
  uint32_t change_count;
  uint64_t reserved2;  // always 0
  uint64_t reserved3;  // always 0
};
static_assert(sizeof(VeskDriveRecord) == 592);
static_assert(offsetof(VeskDriveRecord, state) == 0);
static_assert(offsetof(VeskDriveRecord, group_id) == 4);
static_assert(offsetof(VeskDriveRecord, group_uuid) == 8);
static_assert(offsetof(VeskDriveRecord, reserved1) == 45);
static_assert(offsetof(VeskDriveRecord, mounted) == 48);
static_assert(offsetof(VeskDriveRecord, container_folder) == 52);
static_assert(offsetof(VeskDriveRecord, change_count) == 572);
static_assert(offsetof(VeskDriveRecord, reserved2) == 576);
static_assert(offsetof(VeskDriveRecord, reserved3) == 584);
static_assert(kDriveRecordCount * sizeof(VeskDriveRecord) == 26 * 592);

// OverlayQueryBlock::code.
inline constexpr int64_t kOverlayQueryNone = 0;  // nothing posted, or answered
inline constexpr int64_t kOverlayQueryUnused20 = 20;
inline constexpr int64_t kOverlayQueryUnused21 = 21;
inline constexpr int64_t kOverlayQueryPathState = 22;

// The kinds of query 22, one per overlay handler.
enum OverlayKind : int64_t {
  kOverlayKindNever = 0,
  kOverlayKindDataIncomplete = 1,
  kOverlayKindAccessClass1 = 2,
  kOverlayKindAccessClass2 = 3,
  kOverlayKindNodeFlag1 = 4,
  kOverlayKindNodeFlag800 = 5,
  kOverlayKindNotLocal = 6,
};

inline constexpr size_t kOverlayQueryPathChars = 19939;

// Right after the 26th drive record.
struct OverlayQueryBlock {
  int64_t code;
  int64_t reserved;
  // The poster writes the kind as a 64-bit value; the server overwrites the
  // low 32 bits with the answer (0 or 1).
  int64_t kind_answer;
  char16_t path[kOverlayQueryPathChars + 1];  // "X:\...", NUL-terminated
};
inline constexpr size_t kOverlayQueryOffset = kDriveRecordCount * sizeof(VeskDriveRecord);
static_assert(kOverlayQueryOffset == 15392);
static_assert(offsetof(OverlayQueryBlock, code) == 0);
static_assert(offsetof(OverlayQueryBlock, reserved) == 8);
static_assert(offsetof(OverlayQueryBlock, kind_answer) == 16);
static_assert(offsetof(OverlayQueryBlock, path) == 24);
static_assert(kOverlayQueryOffset + offsetof(OverlayQueryBlock, path) == 15416);
static_assert(sizeof(OverlayQueryBlock::path) == 39880);
static_assert(15416 + sizeof(OverlayQueryBlock::path) == kShellQueryMappingSize);
static_assert(kOverlayQueryOffset + sizeof(OverlayQueryBlock) == kShellQueryMappingSize);

// The records and the query block inside a view of the whole mapping (at
// least kShellQueryMappingSize bytes, page-aligned).
VeskDriveRecord* DriveRecordsIn(unsigned char* view);
OverlayQueryBlock* OverlayQueryIn(unsigned char* view);

// The path of a query block; false (and `path` empty) when it has no NUL
// inside the block.
bool ReadOverlayQueryPath(const OverlayQueryBlock& block, std::u16string* path);

// A stable copy of one drive record.
struct DriveRecordFields {
  int32_t state = kDriveRecordNone;
  int32_t group_id = 0;
  std::string group_uuid;
  int32_t mounted = 0;
  std::u16string container_folder;
};

// Writers: only one at a time per record (the client serialises them).
// Stores a mounted drive: the texts and other fields first, `mounted` = 1
// last. A text that does not fit (or holds a NUL) is stored empty, never cut.
void StoreDriveRecord(VeskDriveRecord* record, int32_t state, int32_t group_id,
                      std::string_view group_uuid, std::u16string_view container_folder);
// Sets the record to none: `mounted` = 0 first, then the other fields.
void StoreDriveRecordNone(VeskDriveRecord* record);

// Readers, from any thread or process, without a lock. One attempt: false
// when a writer was changing the record (try again later).
bool TryLoadDriveRecord(const VeskDriveRecord& record, DriveRecordFields* out);
// Tries up to `attempts` times, yielding between tries.
bool LoadDriveRecord(const VeskDriveRecord& record, DriveRecordFields* out, int attempts = 1000);
// Only the mounted flag, for readers that need nothing else.
int32_t LoadDriveRecordMounted(const VeskDriveRecord& record);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_SHELL_CHANNELS_H_
