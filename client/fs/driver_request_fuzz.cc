// libFuzzer target for the driver's file-system requests: a code, a reply
// capacity and the request's bytes through DispatchDriverRequest, on a small
// volume in a temp folder that lives for the whole run (so requests build
// on what earlier ones made). Whatever the bytes, a request answers within
// its reply buffer and leaves the containers sound: at the end of the run
// the volume is closed and VeskCheckFolder (named by VESK_CHECK_FOLDER) must
// find nothing to repair.
//
// Input: one byte for the code, two (little-endian) for the reply capacity,
// then the request. The request's drive field is set to the test volume's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/fs/fsd_dispatch.h"
#include "client/fs/fsd_records.h"
#include "client/fs/sync_calls_test_support.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/client_state.h"
#include "client/volume/mcb_load.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/tree_test_support.h"
#include "core/vesk_core.h"
#include "platform/disk_space.h"

namespace vesk::client {
namespace {

constexpr int32_t kDrive = 7;
constexpr uint32_t kGroupId = 77;

[[nodiscard]] ResultCode PlentyOfSpace(std::u16string_view, uint64_t* free_bytes) {
  *free_bytes = 1ull << 40;
  return kVeskOk;
}

// Hooks that reach nothing outside the volume: the server's answers are
// refusals or nothing.
FsHooks QuietHooks() {
  FsHooks h;
  h.lock_file_on_server = [](int32_t, const core::InodeRecord*) { return kVeskOk; };
  h.unlock_file_on_server = [](int32_t, const core::InodeRecord*) { return kVeskOk; };
  h.post_update_diff = [](int32_t, uint32_t, const Guid&) { return kVeskOk; };
  h.build_file_diff = [](int32_t, const core::InodeRecord*, uint64_t) { return kVeskError; };
  h.diff_set_add_delete = [](int32_t, const core::InodeRecord*, std::u16string_view) {
    return kVeskOk;
  };
  h.diff_set_add_rename = [](int32_t, const core::InodeRecord*, std::u16string_view,
                             std::u16string_view) { return kVeskOk; };
  h.diff_set_find_deleted = [](int32_t, const core::InodeRecord*,
                               std::u16string_view) -> core::InodeRecord* { return nullptr; };
  h.post_diff_delete = [](int32_t, const Guid&) { return kVeskOk; };
  h.prefetch_on_read = [](int32_t, const core::InodeRecord*, uint32_t, const uint32_t*,
                          const uint32_t*) { return kVeskError; };
  h.send_extend_file = [](int32_t, const core::InodeRecord&, int64_t, int32_t) {};
  h.send_file_error = [](int32_t, int32_t, Mcb*) {};
  h.notify_shell_change = [](int32_t, uint32_t, Mcb*, std::u16string_view) {};
  h.notify_shell_refresh = [](int32_t, Mcb*) {};
  testing::PlugRealSyncCalls(&h);
  return h;
}

class FuzzVolume {
 public:
  FuzzVolume() : volume_(kDrive) {
    if (!volume_.ok()) std::abort();
    context_ = GetDriveContext(kDrive);
    ClientState* state = GetClientState();
    state->process_id = static_cast<uint32_t>(getpid());
    state->block_size = kClientBlockSize;
    ClientIdentity identity;
    identity.client_id = 0x1234;
    state->SetIdentity(identity);
    std::strcpy(context_->GroupUUID, "aabbccdd-0011-2233-4455-66778899aabb");
    context_->personal = 1;
    if (StartCmdQueue(context_) != kVeskOk) std::abort();
    PublishDriveContext(context_, kGroupId);
    platform::SetDiskSpaceProbe(PlentyOfSpace);
    const char16_t* wide = context_->fs_params.container_folder;
    for (size_t i = 0; wide[i] != 0; ++i) folder_.push_back(static_cast<char>(wide[i]));
  }
  // Closes the volume in order, leaving its files for the check (the temp
  // folder goes with this object).
  void Close() {
    context_->gate.CloseAndDrain();
    context_->GroupID.store(0);
    StopCmdQueue(context_);
    FreeContainerTree(kDrive, 0);
    FreeContainerTree(kDrive, 1);
    if (veskUninitializeFileSystem(kDrive, 0, 0, nullptr) != 2) std::abort();
  }

  DriverRequestDispatcher& dispatcher() { return dispatcher_; }
  const std::string& folder() const { return folder_; }

 private:
  testing::TreeVolume volume_;
  DriveContext* context_ = nullptr;
  DriverRequestDispatcher dispatcher_{QuietHooks(), [](int32_t) {}};
  std::string folder_;
};

FuzzVolume* g_volume = nullptr;
// Inodes named by a DELETE, or replaced by a RENAME: each leaves its inode
// for the driver's FREE_INODE, which the driver sends once the system lets
// go of the item.
std::set<uint32_t>* g_deleted = nullptr;

// The inode a RENAME that may replace would take the place of: the item
// its new name names in its destination folder, if any. Read before the
// request, as the driver looks before it asks.
void NoteReplaceTarget(const std::vector<uint8_t>& request) {
  if (request.size() < 48 || request[40] == 0) return;
  uint32_t destination = 0;
  uint32_t name_bytes = 0;
  std::memcpy(&destination, &request[36], 4);
  std::memcpy(&name_bytes, &request[44], 4);
  if (name_bytes % 2 != 0 || name_bytes > request.size() - 48) return;
  std::u16string name(name_bytes / 2, u'\0');
  std::memcpy(name.data(), &request[48], name_bytes);
  std::recursive_mutex* lock = TreeLock(kDrive, kMainContainer);
  if (lock == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  Mcb* folder = McbOfInode(kDrive, kMainContainer, destination);
  if (folder == nullptr) return;
  Mcb* target = FindChildMcbByName(kDrive, kMainContainer, folder, name);
  if (target != nullptr) g_deleted->insert(target->inode_number);
}

// What the driver does as its mount goes: a FREE_INODE for every inode a
// delete left unnamed. The handler refuses any other.
void FreeDeletedInodes() {
  for (const uint32_t inode : *g_deleted) {
    std::vector<uint8_t> request(32, 0);
    const uint32_t drive = kDrive;
    std::memcpy(&request[kFsdDriveOffset], &drive, 4);
    std::memcpy(&request[28], &inode, 4);
    uint8_t reply[24];
    uint32_t reply_size = 0;
    g_volume->dispatcher().DispatchDriverRequest(kFsdFreeInode, request.data(), request.size(),
                                                 reply, sizeof(reply), &reply_size);
  }
  g_deleted->clear();
}

// At exit: the volume closed in order must need no repair.
void CheckAtExit() {
  FreeDeletedInodes();
  g_volume->Close();
  const char* program = std::getenv("VESK_CHECK_FOLDER");
  int status = 0;
  if (program != nullptr && *program != '\0') {
    const std::string command = std::string(program) + " '" + g_volume->folder() + "'";
    status = std::system(command.c_str());
  }
  delete g_volume;
  g_volume = nullptr;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "driver_request_fuzz: the volume needs repair after the run\n");
    std::_Exit(1);
  }
  std::fprintf(stderr, "driver_request_fuzz: the volume is sound after the run\n");
}

}  // namespace
}  // namespace vesk::client

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::client;
  if (g_volume == nullptr) {
    g_volume = new FuzzVolume;
    g_deleted = new std::set<uint32_t>;
    std::atexit(CheckAtExit);
  }
  if (size < 3) return 0;
  const uint32_t code = data[0] % (kFsdLastCode + 2);
  const size_t capacity = data[1] | (size_t{data[2]} << 8);
  std::vector<uint8_t> request(data + 3, data + size);
  if (request.size() >= kFsdDriveOffset + 4) {
    const uint32_t drive = kDrive;
    std::memcpy(&request[kFsdDriveOffset], &drive, 4);
  }
  if (code == kFsdRename) NoteReplaceTarget(request);
  // Exactly the sizes given, so a byte past either is caught.
  std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity]);
  uint32_t reply_size = 0;
  g_volume->dispatcher().DispatchDriverRequest(code, request.data(), request.size(), reply.get(),
                                               capacity, &reply_size);
  if (reply_size > capacity) std::abort();
  if (code == kFsdDelete && request.size() >= 28) {
    uint32_t inode = 0;
    std::memcpy(&inode, &request[24], 4);
    g_deleted->insert(inode);
  }
  return 0;
}
