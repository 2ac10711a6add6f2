/*
 * Turns received protobuf file entries into RecvTreeRecord values for building the tree.
 * MakeRecvTreeRecord checks the GUID and the name before it writes any field, so a refused entry
 * leaves the record as it was. MakeRecvTreeRecords appends a slot for each entry and removes it
 * again when that check fails.
 */
#include "client/sync/tree/recv_records.h"

#include "client/common/guid_text.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/volume/entry_name.h"
#include "platform/debug_log.h"
#include "platform/text.h"

namespace vesk::client {

bool MakeRecvTreeRecord(const VeskFile& file, RecvTreeRecord* record) {
  Guid guid{};
  // The GUID is parsed first and the function returns before the record is touched, which keeps a
  // refused record unchanged.
  if (!UuidFromStr(file.uuid(), &guid)) return false;
  std::u16string name = platform::Utf8ToUtf16(file.name());
  // The root's name is never used (it may be empty); every other name
  // becomes an entry name.
  const bool root = file.id() == file.parentid();
  if (!root && !IsValidEntryName(name)) return false;
  // The entry carries a single time, so all four FILETIME fields receive the same converted value.
  const uint64_t time = UnixTimeToFileTime(file.ctime());
  RecvTreeRecord& r = *record;
  r.ID = static_cast<uint64_t>(file.id());
  r.guid = guid;
  r.ParentID = static_cast<uint64_t>(file.parentid());
  r.FsFlags = static_cast<uint32_t>(file.fsflags());
  r.VeskFlags = static_cast<uint32_t>(file.veskflags());
  r.creation_time = time;
  r.access_time = time;
  r.write_time = time;
  r.change_time = time;
  r.Size = static_cast<uint64_t>(file.size());
  r.Key = static_cast<uint64_t>(file.key());
  r.name = std::move(name);
  r.DiffType = static_cast<uint32_t>(file.difftype());
  r.Version = file.version();
  // Both version fields take the same value, the second one as unsigned.
  r.version2 = static_cast<uint32_t>(file.version());
  return true;
}

void MakeRecvTreeRecords(const google::protobuf::RepeatedPtrField<VeskFile>& files,
                         std::vector<RecvTreeRecord>* records, size_t* skipped) {
  // Reserves for the case where every entry is accepted, on top of what the vector already holds.
  records->reserve(records->size() + static_cast<size_t>(files.size()));
  for (const VeskFile& file : files) {
    RecvTreeRecord& r = records->emplace_back();
    if (MakeRecvTreeRecord(file, &r)) continue;
    // The slot was added before the check, so a refusal must remove it again and leave only
    // accepted records.
    records->pop_back();
    if (skipped != nullptr) ++*skipped;
    // The name is outside input: only the ids go to the log.
    platform::DebugOutput("client", "received file %lld (parent %lld) refused: bad name or GUID",
                          static_cast<long long>(file.id()),
                          static_cast<long long>(file.parentid()));
  }
}

}  // namespace vesk::client
