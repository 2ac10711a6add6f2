/*
 * Drives the access and space handlers end to end: each case builds a request buffer, sends it
 * through the fixture's Send, and reads the status, the reply size and the fields at offsets 24
 * and 28 back. AccessTest sends CHECK_INODE_ACCESS with the process at 24, the inode at 28 and the
 * desired mask at 32. It checks the returned limit and denied byte against the hook log, where
 * log_ records server locks as "lock N" and GUI reports as "error K name". SpaceTest sends
 * CHECK_SPACE with the inode at 28, the offset at 32 and the length at 40. Its last case makes
 * handlers fault and shows that the failed request is answered and the next one served.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "client/common/server_flags.h"
#include "client/common/sync_flags.h"
#include "client/fs/fsd_handlers.h"
#include "client/fs/fsd_test_support.h"
#include "client/volume/app_rule_tables.h"
#include "client/volume/app_rules.h"
#include "client/volume/caller_helper.h"
#include "platform/crash_dump.h"
#include "platform/crash_guard.h"
#include "platform/crash_handler.h"
#include "platform/testing/scoped_crash_handler.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/text.h"

namespace vesk::client::testing {
namespace {

constexpr uint32_t kReadData = 0x1;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kDelete = 0x10000;

// What one access check answered.
struct Answer {
  uint32_t status;
  uint32_t size;
  uint32_t limit;
  uint8_t denied;
};

class AccessTest : public FsdFixture {
 protected:
  void SetUp() override {
    FsdFixture::SetUp();
    // A second process whose name matches no rule, used as an ordinary caller.
    other_ = std::make_unique<CallerHelper>(folder_.path(), "other.exe");
    ASSERT_TRUE(other_->ok());
  }
  Answer Check(uint32_t process, uint32_t inode, uint32_t desired) {
    auto request = Request(36);
    Set<uint32_t>(request, 24, process);
    Set<uint32_t>(request, 28, inode);
    Set<uint32_t>(request, 32, desired);
    auto r = Send(kFsdCheckInodeAccess, request);
    // The denied flag is the single byte at reply offset 28, after the limit word at 24.
    return {At<uint32_t>(r.reply, kFsdReplyStatusOffset), r.reply_size, At<uint32_t>(r.reply, 24),
            r.reply[28]};
  }
  // A file the server knows (not created here), with complete local data.
  Mcb* ServerFile(std::u16string_view name, Mcb* parent = nullptr) {
    Mcb* file = NewItem(name, false, parent);
    // A nonzero file id and complete data make the file count as known to the server, so write
    // opens ask for its lock.
    file->record->file_id = 1000 + file->inode_number;
    file->record->sync_flags = kSyncDataComplete;
    return file;
  }
  // A restricted drive: neither personal nor full-rights.
  void Restrict() { context_->personal = 0; }

  core::testing::TempFolder folder_;
  std::unique_ptr<CallerHelper> other_;
};

TEST_F(AccessTest, ClientAndGuiProgramGetEverythingEvenReadOnly) {
  context_->ReadOnly = 1;
  Mcb* file = ServerFile(u"f.txt");
  CallerHelper gui(folder_.path(), "VeskClientGUI");
  ASSERT_TRUE(gui.ok());
  GetClientState()->gui_process_id = gui.pid();
  uint32_t client_thread = 0;
  std::thread([&] { client_thread = static_cast<uint32_t>(::syscall(SYS_gettid)); }).join();
  // Both the test process itself and a thread of the registered GUI program are recognised, so the
  // write-and-delete open passes despite the read-only drive.
  for (uint32_t caller : {static_cast<uint32_t>(getpid()), gui.second_thread()}) {
    const Answer a = Check(caller, file->inode_number, kWriteData | kDelete);
    EXPECT_EQ(a.status, kNtSuccess);
    EXPECT_EQ(a.size, 32u);
    EXPECT_EQ(a.limit, 0u);
    EXPECT_EQ(a.denied, 0);
  }
  EXPECT_TRUE(log_.Calls().empty());
  // A copy of the GUI program's binary is just another program.
  CallerHelper copy(folder_.path() + "/", "VeskClientGUI.copy");
  ASSERT_TRUE(copy.ok());
  // The copy is treated as an ordinary program: on the read-only drive its write open is denied.
  EXPECT_EQ(Check(copy.second_thread(), file->inode_number, kWriteData).denied, 1);
}

TEST_F(AccessTest, RootTakesNoLockAndReportsNothing) {
  const Answer a = Check(other_->pid(), core::kRootInode, kWriteData);
  EXPECT_EQ(a.status, kNtSuccess);
  EXPECT_EQ(a.denied, 0);
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(AccessTest, ReadOnlyDriveDeniesDeleteWithoutLock) {
  context_->ReadOnly = 1;
  Mcb* file = ServerFile(u"ro.txt");
  Answer a = Check(other_->pid(), file->inode_number, kDelete);
  // No-delete (0x10) is set by the read-only drive, and the kReadOnlyGrant narrowing plus the
  // cleared delete bit deny the open.
  EXPECT_EQ(a.limit & 0x10u, 0x10u);
  EXPECT_EQ(a.denied, 1);
  a = Check(other_->pid(), file->inode_number, kReadData);
  EXPECT_EQ(a.denied, 0);
  // Neither the denied delete nor the read asks for the server lock or sends a report.
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(AccessTest, WriteOpenTakesTheServerLock) {
  Mcb* file = ServerFile(u"w.txt");
  const std::string lock = "lock " + std::to_string(file->inode_number);
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kWriteData).denied, 0);
  EXPECT_EQ(log_.Calls(), std::vector<std::string>{lock});
  // The server refuses: the open is denied, the request still succeeds.
  log_.lock_answer = kVeskError;
  const Answer a = Check(other_->pid(), file->inode_number, kWriteData);
  EXPECT_EQ(a.status, kNtSuccess);
  EXPECT_EQ(a.denied, 1);
  // A read takes none.
  log_.calls.clear();
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kReadData).denied, 0);
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(AccessTest, OwnersWriteOpenOnlyCountsTheLock) {
  Mcb* file = ServerFile(u"own.txt");
  file->lock_owner = kClientId;
  file->lock_count = 1;
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kWriteData).denied, 0);
  // The owner's second write open only raises the lock count from 1 to 2.
  EXPECT_EQ(file->lock_count.load(), 2);
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(AccessTest, ProtectedFolderLimitsEverythingBelowAnyOfThem) {
  Restrict();
  Mcb* first = NewItem(u"p1", true);
  Mcb* second = NewItem(u"p2", true);
  first->record->server_flags = kServerProtectedFolder;
  second->record->server_flags = kServerProtectedFolder;
  Mcb* inner = NewItem(u"inner", true, first);
  Mcb* file = ServerFile(u"doc.txt", inner);
  // Each protected folder is itself limited to attributes when checked directly.
  EXPECT_EQ(Check(other_->pid(), first->inode_number, kReadData).limit & 0x4u, 0x4u);
  EXPECT_EQ(Check(other_->pid(), second->inode_number, kReadData).limit & 0x4u, 0x4u);
  // The drive context keeps only the inode of the last protected folder checked.
  EXPECT_EQ(context_->special_folders[kSpecialRestrictedFolder].load(),
            static_cast<int32_t>(second->inode_number));
  // Under the first folder, though the second was recorded last.
  const Answer a = Check(other_->pid(), file->inode_number, kReadData);
  // The limit comes from walking the ancestors, not from the recorded inode, so the file under the
  // first folder is still limited.
  EXPECT_EQ(a.limit & 0x4u, 0x4u);
  // A read-data open against an attributes-only grant is denied and reported with report 9.
  EXPECT_EQ(a.denied, 1);
  EXPECT_EQ(log_.Calls().back(), "error 9 doc.txt");
  // A reader program is not limited there.
  CallerHelper reader(folder_.path(), "reader.exe");
  ASSERT_TRUE(reader.ok());
  SetReaderProgramNames({u"reader.exe"});
  EXPECT_EQ(Check(reader.pid(), file->inode_number, kReadData).limit & 0x4u, 0u);
  // The reader list is emptied again so later tests see unlimited readers only when they set it.
  SetReaderProgramNames({});
}

TEST_F(AccessTest, StampMismatchLimitsToAttributes) {
  Mcb* file = ServerFile(u"stale.txt");
  file->record->stamp = 5;
  file->stamp = 6;
  Answer a = Check(other_->pid(), file->inode_number, kReadData);
  // A record stamp differing from the node's marks the data as incomplete, so the limit is exactly
  // attributes-only (0x4).
  EXPECT_EQ(a.limit, 0x4u);
  EXPECT_EQ(a.denied, 1);
  EXPECT_EQ(log_.Calls(), std::vector<std::string>{"error 9 stale.txt"});
  // Delete is never held back by incomplete data.
  a = Check(other_->pid(), file->inode_number, kDelete);
  // A delete skips the incomplete-data check, so the open gets no limit and is allowed.
  EXPECT_EQ(a.limit, 0u);
  EXPECT_EQ(a.denied, 0);
}

TEST_F(AccessTest, NewerVersionOnServerGivesReadOnlyAndReport12) {
  Mcb* file = ServerFile(u"newer.txt");
  file->record->sync_flags = kSyncDataComplete | kSyncNewerOnServer;
  const Answer a = Check(other_->pid(), file->inode_number, kWriteData);
  // Newer-on-server alone gives limit 0x1, and the read-only narrowing denies the write.
  EXPECT_EQ(a.limit, 0x1u);
  EXPECT_EQ(a.denied, 1);
  EXPECT_EQ(log_.Calls(), std::vector<std::string>{"error 12 newer.txt"});
}

TEST_F(AccessTest, LocallyCreatedFileIsNotLimited) {
  Mcb* file = NewItem(u"local.txt");
  file->record->sync_flags = kSyncNotOnServer;
  file->record->stamp = 1;  // would limit a server file
  const Answer a = Check(other_->pid(), file->inode_number, kWriteData);
  // Not-on-server clears the limits the stamp mismatch would set, and no lock or report follows.
  EXPECT_EQ(a.limit, 0u);
  EXPECT_EQ(a.denied, 0);
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(AccessTest, DiffStillFillingLimitsUnlessFetchedOnDemand) {
  Mcb* file = ServerFile(u"filling.txt");
  const uint32_t diff = veskCreateInode(kDrive, kDiffContainer, 0);
  ASSERT_NE(diff, core::kNoInode);
  // Four blocks in the diff container, so a fill position of 2 means two of four blocks are still
  // missing.
  ASSERT_EQ(veskExpandInode(kDrive, kDiffContainer, diff, 4, 0), kVeskOk);
  core::InodeRecord* d = nullptr;
  ASSERT_EQ(veskLoadInode(kDrive, kDiffContainer, diff, &d), kVeskOk);
  d->fill_position = 2;  // two of four blocks filled
  EXPECT_EQ(veskUnloadInode(kDrive, kDiffContainer, diff), kVeskOk);
  file->record->diff_inode = diff;
  // The file's diff link points at the half-filled copy, so its data counts as incomplete.
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kReadData).limit, 0x4u);
  // Fetched on demand (node flag 0x1000): the filling diff does not count.
  file->state_flags = kMcbFastDownload;
  // The fast-download node flag on an on-demand drive makes the filling copy irrelevant.
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kReadData).limit, 0u);
  // Not on an ahead-fetching drive.
  context_->AccessOnDemand = 0;
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kReadData).limit, 0x4u);
  context_->AccessOnDemand = 1;
  file->state_flags = 0;
  d->fill_position = 0xFFFFFFFF;  // filled
  // A fill position of all ones counts as filled, so no limit follows.
  EXPECT_EQ(Check(other_->pid(), file->inode_number, kReadData).limit, 0u);
}

TEST_F(AccessTest, BadInodeFails) {
  const Answer a = Check(other_->pid(), 0xFFFFFF00u, kReadData);
  // The inode cannot be loaded, so the handler returns before setting a success status.
  EXPECT_EQ(a.status, kNtUnsuccessful);
}

TEST_F(AccessTest, ExceptionInAHookFailsTheReplyAndSetsTheWord) {
  const std::string dumps = folder_.path() + "/dumps";
  setenv("VESK_DUMP_DIR", dumps.c_str(), 1);
  // The lock hook throws, so the write open fails inside the lock step.
  log_.inside_lock = [] { throw std::runtime_error("lock broke"); };
  Mcb* file = ServerFile(u"boom.txt");
  auto request = Request(36, 0x39);
  Set<uint32_t>(request, 24, other_->pid());
  Set<uint32_t>(request, 28, file->inode_number);
  Set<uint32_t>(request, 32, kWriteData);
  auto r = Send(kFsdCheckInodeAccess, request);
  unsetenv("VESK_DUMP_DIR");
  EXPECT_EQ(r.callback_result, 1);
  // Only the 24-byte header comes back, with the request's tag echoed and a failed status.
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(r.reply[kFsdTagOffset], 0x39);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
  // A dump is written to the folder named by VESK_DUMP_DIR.
  EXPECT_TRUE(std::filesystem::exists(dumps + "/VeskClient_2.dmp"));
}

TEST_F(AccessTest, ProcessCheckRefusesTheAlwaysRefusedAndTheBlackListed) {
  CallerHelper refused(folder_.path(), "360RP.exe");
  ASSERT_TRUE(refused.ok());
  auto check = [&](uint32_t process) {
    auto request = Request(28);
    Set<uint32_t>(request, 24, process);
    auto r = Send(kFsdCheckProcessAccess, request);
    EXPECT_EQ(r.reply_size, 32u);
    // The answer is the byte at reply offset 24; the reply is 32 bytes long.
    return r.reply[24];
  };
  // A program on the always-refused list is refused when named from any of its threads.
  EXPECT_EQ(check(refused.second_thread()), 1);
  EXPECT_EQ(check(other_->pid()), 0);
  SetProcessBlackList(kGroupId, {"OTHER.EXE"});
  // A black-list entry in upper case still matches the lower-case program name.
  EXPECT_EQ(check(other_->second_thread()), 1);
  SetProcessBlackList(kGroupId, {});
  // An id with no living process yields no name, so it is not refused.
  EXPECT_EQ(check(0x7FFFFFF0u), 0);  // gone: no name, not refused
}

class SpaceTest : public FsdFixture {
 protected:
  uint8_t Full(uint32_t inode, uint64_t offset, int32_t length) {
    auto request = Request(44);
    Set<uint32_t>(request, 28, inode);
    Set<uint64_t>(request, 32, offset);
    Set<int32_t>(request, 40, length);
    auto r = Send(kFsdCheckSpace, request);
    EXPECT_EQ(r.reply_size, 32u);
    EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtSuccess);
    // Nonzero at reply byte 24 means the write would not fit.
    return r.reply[24];
  }
  void FreeBlocks(uint32_t* main, uint32_t* diff) {
    ASSERT_EQ(veskGetFreeDataBlkNumInDataContainer(kDrive, 0, main, diff), kVeskOk);
  }
};

TEST_F(SpaceTest, FullOnOverflowAndAgainstTheReserve) {
  Mcb* file = NewItem(u"grow.bin");
  const uint32_t inode = file->inode_number;
  ASSERT_EQ(veskExpandInode(kDrive, 0, inode, 2, 0), kVeskOk);
  uint32_t free_main = 0;
  uint32_t free_diff = 0;
  FreeBlocks(&free_main, &free_diff);
  const uint64_t block = 0x40000;
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kReserve = 10 * kMiB;
  // A write of 5 MiB right after what the main container can still take.
  const uint64_t past_main = (2 + free_main) * block;
  const uint64_t need = 5 * kMiB;
  // Worked: with 256 KiB blocks the 5 MiB write needs 20 blocks, added to past_main.
  const uint64_t whole_bytes = past_main + need;  // the file's blocks after the write
  // The file cannot fit the second container either, so the disk is asked.
  ASSERT_GT(whole_bytes / block, free_diff);      // the second container asks the disk too
  struct Case {
    const char* what;
    uint64_t offset;
    int32_t length;
    uint64_t disk_free;
    bool disk_fails;
    uint8_t full;
  };
  // The disk must hold strictly more than the 10 MiB reserve plus the file's whole size after the
  // write. Free space equal to that sum is still full, and one byte more fits. Offsets at or past
  // 2^63, negative lengths and ends that overflow are always full.
  const Case cases[] = {
      {"offset at 2^63", 1ull << 63, 1, 1ull << 40, false, 1},
      {"negative length", 0, -1, 1ull << 40, false, 1},
      {"end overflows", (1ull << 63) - 10, 100, 1ull << 40, false, 1},
      {"plenty of disk", past_main, 5 * kMiB, 1ull << 40, false, 0},
      {"1 MiB on disk", past_main, 5 * kMiB, 1 * kMiB, false, 1},
      {"need fits only by eating the reserve", past_main, 5 * kMiB, kReserve + need - 1, false, 1},
      {"whole file fits beside the reserve exactly", past_main, 5 * kMiB, kReserve + whole_bytes,
       false, 1},
      {"one byte more", past_main, 5 * kMiB, kReserve + whole_bytes + 1, false, 0},
      {"disk cannot be asked", past_main, 5 * kMiB, 0, true, 1},
  };
  for (const Case& c : cases) {
    g_disk_free = c.disk_free;
    g_disk_fails = c.disk_fails;
    EXPECT_EQ(Full(inode, c.offset, c.length), c.full) << c.what;
  }
  // Nothing to allocate in either container: the disk is not asked.
  Mcb* empty = NewItem(u"empty.bin");
  g_disk_fails = true;
  // A zero-length check on an empty file allocates nothing, so the failing disk probe is never
  // reached and the answer is not full.
  EXPECT_EQ(Full(empty->inode_number, 0, 0), 0);
}

TEST_F(SpaceTest, BadInodeFails) {
  auto request = Request(44);
  Set<uint32_t>(request, 28, 0xFFFFFF00u);
  auto r = Send(kFsdCheckSpace, request);
  // A failed inode load answers with the bare header and a failed status.
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
}

// A handler that faults (here inside the disk probe, with a real store
// through null): the driver gets a failed reply, the next request is
// served, and the drive's files are checked at its next mount.
[[nodiscard]] __attribute__((no_sanitize("undefined"))) ResultCode FaultingDiskProbe(
    std::u16string_view, uint64_t*) {
  // The volatile pointers keep the store from being removed, and the attribute keeps the
  // undefined-behaviour sanitizer from intercepting it before the fault.
  volatile int* volatile null = nullptr;
  *null = 1;
  return kVeskOk;
}

TEST_F(SpaceTest, AHandlerThatFaultsFailsItsRequestAndTheNextIsServed) {
  const platform::testing::ScopedCrashHandler crash_handler;
  ASSERT_TRUE(crash_handler.installed());
  const platform::testing::TempDir& dumps = crash_handler.dumps();

  Mcb* file = NewItem(u"fault.bin");
  const std::string folder = platform::Utf16ToUtf8(context_->fs_params.container_folder);
  const std::string record = folder + "/vesk.vrf0";
  const std::string inode_table = folder + "/vesk.itb0";
  struct stat table_stat;
  ASSERT_EQ(stat(inode_table.c_str(), &table_stat), 0);
  auto space = Request(44, 0x5A);
  Set<uint32_t>(space, 28, file->inode_number);
  // An offset of 2^40 is far beyond both containers, so the fault comes from the disk probe.
  Set<uint64_t>(space, 32, 1ull << 40);  // far past the containers: the disk is asked
  Set<int32_t>(space, 40, 1);
  auto load = Request(28, 0x5A);
  Set<uint32_t>(load, 24, file->inode_number);
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> request;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"a store through null in the handler", kFsdCheckSpace, space,
       [] { platform::SetDiskSpaceProbe(FaultingDiskProbe); },
       [] { platform::SetDiskSpaceProbe(FakeDiskProbe); }},
      {"the inode table cut short under its mapping", kFsdLoadInode, load,
       [&] { ASSERT_EQ(truncate(inode_table.c_str(), 0), 0); },
       [&] { ASSERT_EQ(truncate(inode_table.c_str(), table_stat.st_size), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(record) << "a record that vouches"; }
    c.spoil();
    auto faulted = Send(c.code, c.request);
    // The probe or the table is restored before the next request, which must be served normally.
    c.mend();
    auto next = Send(kFsdLoadSuper, Request(24, 0x11));
    ASSERT_TRUE(faulted.delivered);
    EXPECT_EQ(faulted.reply_size, 24u);
    EXPECT_EQ(faulted.reply[kFsdTagOffset], 0x5A);
    EXPECT_EQ(At<uint32_t>(faulted.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
    EXPECT_NE(access(dumps.Sub(platform::kFilteredDumpName).c_str(), F_OK), -1);
    // The dump is removed so that the next case has to write its own.
    unlink(dumps.Sub(platform::kFilteredDumpName).c_str());
    // No record vouches for the files any more: the next mount checks them.
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    // The super-block load after the fault returns its full 128-byte reply with success.
    EXPECT_EQ(next.reply_size, 128u);
    EXPECT_EQ(At<uint32_t>(next.reply, kFsdReplyStatusOffset), kNtSuccess);
  }
}

}  // namespace
}  // namespace vesk::client::testing
