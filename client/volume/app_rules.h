// The application rules: who makes a driver request, and what that means for
// it. The driver names the calling thread; the rules look at its process
// (thread group) and the base name of the process's executable, read once
// per request into a CallerProcess. A name that cannot be read is empty and
// matches no rule and no black-list entry.
#ifndef VESK_CLIENT_VOLUME_APP_RULES_H_
#define VESK_CLIENT_VOLUME_APP_RULES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/volume/mcb.h"
#include "core/records.h"
#include "util/result_code.h"

namespace vesk {
class ProcBlackList;
}  // namespace vesk

namespace vesk::client {

// The process behind one driver request.
struct CallerProcess {
  uint32_t id = 0;      // the id the driver passed (a thread id)
  uint32_t group = 0;   // its process id; 0 when the thread is gone
  std::u16string name;  // executable base name; empty when unreadable
};

// The executable base name of process or thread `id`, empty when it cannot
// be had. The one place that asks for a name: /proc, unless a source was set.
std::u16string GetProcessNameById(uint32_t id);

// Where names come from when the client cannot read them itself (the 64-bit
// companion); nullptr restores /proc.
using ProcessNameSource = std::u16string (*)(uint32_t id);
void SetProcessNameSource(ProcessNameSource source);

// Reads the group and the name of `id` once.
CallerProcess IdentifyCaller(uint32_t id);

// The client itself: the caller's process is this process.
bool IsClientProcess(const CallerProcess& caller);
// The GUI program: the caller's process is the one the client started.
bool IsGuiProcess(const CallerProcess& caller);

// The caller's name equals `name` (case folded); an empty name never does.
bool IsProcessNamed(const CallerProcess& caller, std::u16string_view name);
bool IsExplorerProcess(const CallerProcess& caller);
bool IsCmdProcess(const CallerProcess& caller);
bool IsVeskCmdProcess(const CallerProcess& caller);
bool IsAlwaysRefusedProcess(const CallerProcess& caller);
bool IsReaderProcess(const CallerProcess& caller);

// Longest file name the temporary-file rule looks at, in UTF-16 units.
inline constexpr size_t kTempRuleNameUnits = 127;

// `file_name` is a temporary file of the caller's program (kTempFileRules).
bool IsTempFileOfProgram(const CallerProcess& caller, std::u16string_view file_name);

// The caller's name is on drive `drive`'s process black list.
bool IsProcessBlackListed(const CallerProcess& caller, int32_t drive);

// Replaces the black list of the drive whose group is `group_id` with the
// first kBlackListCapacity of `names` (UTF-8); an unknown group changes
// nothing. The GUI program's command; runs guarded.
void SetProcessBlackList(int32_t group_id, const std::vector<std::string>& names);
void OnCmdProcBlackList(const ProcBlackList& message);

// Cache folders of other synchronisation tools (main container). An inode
// that cannot be loaded, or that has no tree node, is in none.
bool IsUnderCacheFolder(int32_t drive, uint32_t inode);
// The source directory lies under a cache-folder name that the destination
// does not lie under (out), or the other way round (into).
bool IsMoveOutOfCacheFolder(int32_t drive, uint32_t source_dir, uint32_t dest_dir);
bool IsMoveIntoCacheFolder(int32_t drive, uint32_t source_dir, uint32_t dest_dir);

// Builds the diff inode of `file` from its first `size` bytes; the file's
// record is not changed. Supplied by the diff code.
using BuildFileDiffFn =
    std::function<ResultCode(int32_t drive, const core::InodeRecord* file, uint64_t size)>;

// Before a file with data is deleted: keeps its master state in its diff
// inode under the file's identity, so that a later rename onto the same path
// can take the identity back. 1 when kept; 0 for the client, explorer, cmd
// and veskcmd, and when the build or the diff inode fails. `node` is held by
// the caller.
int KeepDeletedCopy(int32_t drive, const CallerProcess& caller, Mcb* node,
                    const BuildFileDiffFn& build_file_diff);

// The copy of KeepDeletedCopy whatever the deleting program: for a file
// whose deletion is on record already, whose identity must survive its
// removal the same way.
int KeepCopyOfDeletedFile(int32_t drive, Mcb* node, const BuildFileDiffFn& build_file_diff);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_APP_RULES_H_
