/*
 * Tests the command builders that turn inode records into serialized protobuf commands. Each
 * command is either stored as a row in the queue's database or pushed onto the in-memory queue.
 * The fixture starts a real command queue on a temporary folder and a fake clock, then builds a
 * parent inode and a file inode. FakeInodes serves the related inodes (parents, masters,
 * version-chain links) and counts loads against unloads, so a test can check that each load was
 * released. Tests drain rows with TakeRow, or entries with PopMemQueueFront, and parse the bytes
 * back to check head fields, payload fields, delays and order.
 */
#include "client/sync/queue/cmd_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/common/server_flags.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/client_state.h"
#include "client/volume/drive_context.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_ipc_dir.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using core::InodeRecord;
using platform::testing::TempDir;

// FILETIME ticks per second, used to build access times. The builders drop sub-second ticks, so
// 1700000000 s plus 123 ticks comes back as ctime 1700000000.
constexpr uint64_t kSecond = platform::kFileTimeTicksPerSecond;

// Inodes by (container, number); counts loads and unloads.
class FakeInodes : public InodeSource {
 public:
  // Stores a copy keyed by (container, inode number); a second Put with the same key replaces the
  // first.
  void Put(uint32_t container, const InodeRecord& record) {
    uint32_t number = record.inode_number;  // the record is packed: copy, never bind
    records_[{container, number}] = record;
  }
  // Hands out a pointer to the map's own record, which stays valid because entries are never
  // erased. An unknown key fails without counting a load, so the loads/unloads balance only covers
  // successful loads.
  [[nodiscard]] ResultCode Load(uint32_t container, uint32_t inode, InodeRecord** record) override {
    auto it = records_.find({container, inode});
    if (it == records_.end()) return kVeskInodeInvalid;
    ++loads_;
    *record = &it->second;
    return kVeskOk;
  }
  // Ignores which inode is released and only counts, so balance checks compare totals, not pairs.
  void Unload(uint32_t, uint32_t) override { ++unloads_; }
  int loads() const { return loads_; }
  int unloads() const { return unloads_; }

 private:
  std::map<std::pair<uint32_t, uint32_t>, InodeRecord> records_;
  int loads_ = 0;
  int unloads_ = 0;
};

// Fills 16 bytes with consecutive values, e.g. first 0x40 gives 0x40, 0x41, …, 0x4F.
void SetGuid(uint8_t (&guid)[16], uint8_t first) {
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(first + i);
}

// Zero-initialized, so parent, size, version, chain and flags stay 0 unless a test sets them.
InodeRecord MakeInode(uint32_t number, uint8_t guid_start, uint64_t file_id) {
  InodeRecord inode{};
  inode.inode_number = number;
  SetGuid(inode.guid, guid_start);
  inode.file_id = file_id;
  return inode;
}

// The GUID text of MakeInode(.., guid_start, ..) as 32 lower-case digits.
std::string Guid32(uint8_t start) {
  // Only the guid bytes matter here; the rest of the record is unused.
  InodeRecord inode{};
  SetGuid(inode.guid, start);
  // Data1..Data3 are little-endian numbers; Data4 bytes in order.
  char text[33];
  const uint8_t* b = inode.guid;
  // Reorders bytes 0-3, 4-5 and 6-7. For start 0x40 the text is 43424140 4544 4746 followed by
  // 48494a4b4c4d4e4f (without spaces), 32 digits plus the terminator in the 33-byte buffer.
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

class CmdBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock_);
    // Widens each path character one by one into UTF-16 for the container folder.
    std::u16string folder(dir_.path().begin(), dir_.path().end());
    std::copy(folder.begin(), folder.end(), context_.fs_params.container_folder);
    // Drive slot 4 reappears as drive_index on memory-queue entries.
    context_.fs_params.drive_slot = 4;
    // Stored with dashes; ExpectHead expects the head to carry it with the dashes removed.
    std::strcpy(context_.GroupUUID, "aabbccdd-0011-2233-4455-66778899aabb");
    context_.GroupID.store(77);
    // A fatal failure here stops the test body from running, so queue_ is never used unset.
    ASSERT_EQ(StartCmdQueue(&context_), kVeskOk);
    queue_ = context_.cmd_queue;

    // The parent's file_id 5000 and guid 0x10 come back as parentid and parentuuid in the create
    // and rename commands.
    parent_ = MakeInode(2, 0x10, 5000);
    inodes_.Put(0, parent_);
    // file_id 0 marks a file the server does not know yet; DeleteRules depends on this.
    file_ = MakeInode(9, 0x40, 0);
    file_.parent_inode = 2;
    file_.size = 123456;
    file_.attributes = 0x20;
    // 1700000000 whole seconds after the Unix epoch plus 123 stray ticks.
    file_.access_time = platform::kFileTimeUnixEpoch + 1700000000ULL * kSecond + 123;
    file_.key_word = 0x80000001u;  // sign-extended into the 64-bit Key
    file_.version = 3;
  }
  // The queue is stopped before the fake clock is removed, the reverse of SetUp, so no queue
  // thread can read the clock after it is gone.
  void TearDown() override {
    StopCmdQueue(&context_);
    platform::SetClock(nullptr);
  }

  // Fetches and removes the oldest stored row.
  QueuedCommand TakeRow() {
    // Fetch and delete by id, so repeated calls walk the rows oldest first.
    QueuedCommand row;
    EXPECT_EQ(queue_->store.FetchOldestCommand(&row), kVeskOk);
    EXPECT_EQ(queue_->store.DeleteQueuedCommand(row.id), kVeskOk);
    return row;
  }
  int64_t Rows() {
    // Starts at -1 so that a failed count shows up as -1 rather than as an empty queue.
    int64_t rows = -1;
    EXPECT_EQ(queue_->store.CountQueuedCommands(&rows), kVeskOk);
    return rows;
  }
  template <typename Message>
  Message Parse(const std::vector<uint8_t>& bytes) {
    Message message;
    EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), &message), kVeskOk);
    // IsInitialized catches required protobuf fields that the builder left unset.
    EXPECT_TRUE(message.IsInitialized());
    return message;
  }
  // The shared head checks for commands built against the fixture's context: RPC type, service id
  // 0x7FFF, the dash-free group UUID, group id 77, and the given file id, file UUID and container.
  void ExpectHead(const VeskCmdHead& head, VeskCmdCode code, int64_t file_id,
                  const std::string& file_uuid, int32_t container) {
    EXPECT_EQ(head.msgtype(), MSG_TYPE_Rpc);
    EXPECT_EQ(head.serviceid(), 0x7FFF);
    EXPECT_EQ(head.cmdtype(), code);
    EXPECT_EQ(head.groupuuid(), "aabbccdd00112233445566778899aabb");
    EXPECT_EQ(head.groupid(), 77);
    EXPECT_EQ(head.fileid(), file_id);
    EXPECT_EQ(head.fileuuid(), file_uuid);
    EXPECT_EQ(head.containerid(), container);
    // The size, command id and user/client identity fields must be left unset by the builders.
    EXPECT_FALSE(head.has_cmdsize() || head.has_cmdid() || head.has_userid() ||
                 head.has_clientid() || head.has_clientuuid() || head.has_useruuid());
  }

  // Starts at tick 5000, which every memory-queue entry records as enqueue_tick.
  platform::FakeClock clock_{5000};
  TempDir dir_;
  DriveContext context_;
  CmdQueueState* queue_ = nullptr;
  FakeInodes inodes_;
  InodeRecord parent_;
  InodeRecord file_;
};

// Round-trips between FILETIME ticks and Unix seconds in 64 bits.
TEST(CmdTimeTest, ConversionsAreSixtyFourBit) {
  EXPECT_EQ(FileTimeToUnixTime(platform::kFileTimeUnixEpoch), 0);
  EXPECT_EQ(UnixTimeToFileTime(0), platform::kFileTimeUnixEpoch);
  // Past 2038 the seconds no longer fit 32 bits and must not wrap.
  const int64_t year_2100 = 4102444800LL;
  EXPECT_EQ(FileTimeToUnixTime(UnixTimeToFileTime(year_2100)), year_2100);
  // Adding one tick less than a second still truncates to the same second.
  EXPECT_EQ(FileTimeToUnixTime(UnixTimeToFileTime(year_2100) + kSecond - 1), year_2100);
  // FILETIME 0 falls before 1970, so the result must come out signed and negative.
  EXPECT_EQ(FileTimeToUnixTime(0), -11644473600LL);
}

TEST_F(CmdBuildersTest, FillCmdHeadTable) {
  // A fresh context without a queue, whose group text already has no dashes.
  DriveContext plain_context;
  std::strcpy(plain_context.GroupUUID, "00112233445566778899aabbccddeeff");
  plain_context.GroupID.store(5);
  struct Case {
    const char* name;
    const DriveContext* context;
    const InodeRecord* inode;
    const char* group_uuid;  // null: absent
    const char* file_uuid;   // null: absent
    int64_t file_id;
  };
  InodeRecord inode = MakeInode(9, 0x40, 0x123456789AB);
  const std::string uuid = Guid32(0x40);
  // A null context leaves out both group fields; a null inode leaves out the file UUID and gives
  // file id 0.
  const Case cases[] = {
      {"dashed group text", &context_, &inode, "aabbccdd00112233445566778899aabb", uuid.c_str(),
       0x123456789AB},
      {"group text already without dashes", &plain_context, &inode,
       "00112233445566778899aabbccddeeff", uuid.c_str(), 0x123456789AB},
      {"no context", nullptr, &inode, nullptr, uuid.c_str(), 0x123456789AB},
      {"no inode", &context_, nullptr, "aabbccdd00112233445566778899aabb", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VeskCmdHead head;
    head.set_cmdsize(99);  // cleared by the fill
    // The last argument comes back as containerid 1 in every case.
    FillCmdHead(&head, c.context, MSG_TYPE_Msg, CMD_FileLock, 0, c.inode, 1);
    EXPECT_EQ(head.msgtype(), MSG_TYPE_Msg);
    EXPECT_EQ(head.cmdtype(), CMD_FileLock);
    EXPECT_EQ(head.serviceid(), 0);
    EXPECT_EQ(head.has_groupuuid(), c.group_uuid != nullptr);
    // The group id is set whenever a context is given, independent of the inode.
    EXPECT_EQ(head.has_groupid(), c.context != nullptr);
    if (c.group_uuid != nullptr) {
      EXPECT_EQ(head.groupuuid(), c.group_uuid);
    }
    EXPECT_EQ(head.has_fileuuid(), c.file_uuid != nullptr);
    if (c.file_uuid != nullptr) {
      EXPECT_EQ(head.fileuuid(), c.file_uuid);
    }
    EXPECT_EQ(head.fileid(), c.file_id);
    EXPECT_EQ(head.containerid(), 1);
    EXPECT_FALSE(head.has_cmdsize());
  }
}

TEST_F(CmdBuildersTest, CreateFileStoresEveryField) {
  // The UTF-16 é must be stored as UTF-8 C3 A9 (see filename below).
  ASSERT_EQ(QueueCreateFileCmdOn(context_, inodes_, file_, u"r\u00e9sum\u00e9.txt"), kVeskOk);
  // The parent inode loaded for parentid and parentuuid must be unloaded again.
  EXPECT_EQ(inodes_.loads(), inodes_.unloads());
  // One stored row gives exactly one wake-up on the persistent queue's semaphore.
  EXPECT_EQ(queue_->queue_semaphore.count(), 1);
  QueuedCommand row = TakeRow();
  EXPECT_EQ(row.cmd_type, CMD_CreateFile);
  EXPECT_EQ(row.file_uuid, Guid32(0x40));
  EXPECT_EQ(row.inode_no, 9);
  EXPECT_EQ(row.container_id, 0);
  // Create rows wait 3000 ms; time_stamp is the fake clock's current FILETIME.
  EXPECT_EQ(row.delay_ms, 3000u);
  EXPECT_EQ(row.time_stamp, clock_.FileTimeNow());

  auto message = Parse<VeskCmdCreateFile>(row.cmd);
  ExpectHead(message.cmdhead(), CMD_CreateFile, 0, Guid32(0x40), 0);
  EXPECT_EQ(message.ctime(), 1700000000);
  EXPECT_EQ(message.filesize(), 123456);
  EXPECT_EQ(message.fsflags(), 0x20);
  // 0x80000001 is sign-extended through int32, giving -2147483647.
  EXPECT_EQ(message.key(), static_cast<int64_t>(static_cast<int32_t>(0x80000001u)));
  EXPECT_EQ(message.parentid(), 5000);
  EXPECT_EQ(message.version(), 3);
  // lockerid is present even though it is zero, unlike veskflags, which stays absent.
  EXPECT_TRUE(message.has_lockerid());
  EXPECT_EQ(message.lockerid(), 0);
  EXPECT_EQ(message.inodeno(), 9);
  EXPECT_EQ(message.parentinodeno(), 2);
  EXPECT_EQ(message.parentuuid(), Guid32(0x10));
  EXPECT_EQ(message.filename(), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_FALSE(message.has_veskflags());
}

TEST_F(CmdBuildersTest, CreateDiffFileStoresEveryField) {
  // The master inode lives in container 0 and supplies masterfileid 8800.
  InodeRecord master = MakeInode(30, 0x60, 8800);
  inodes_.Put(0, master);
  InodeRecord diff = MakeInode(12, 0x70, 0);
  diff.master_inode = 30;
  SetGuid(diff.master_guid, 0x60);
  diff.size = 4096;
  // master_size 1048576 is carried as masterfilesize.
  diff.master_size = 1 << 20;
  diff.access_time = platform::kFileTimeUnixEpoch + 3000000000ULL * kSecond;  // past 2038
  // 0x90000000 must come back as the positive 2415919104, without the sign extension that
  // CreateFile applies.
  diff.key_word = 0x90000000u;
  diff.version = 6;
  diff.base_version = 5;
  diff.diff_type = 2;
  ASSERT_EQ(QueueCreateDiffFileCmdOn(context_, inodes_, diff), kVeskOk);
  EXPECT_EQ(inodes_.loads(), inodes_.unloads());
  QueuedCommand row = TakeRow();
  EXPECT_EQ(row.cmd_type, CMD_CreateDiffFile);
  // The diff command is filed under container 1 and is queued with no delay.
  EXPECT_EQ(row.container_id, 1);
  EXPECT_EQ(row.inode_no, 12);
  EXPECT_EQ(row.delay_ms, 0u);
  auto message = Parse<VeskCmdCreateDiffFile>(row.cmd);
  ExpectHead(message.cmdhead(), CMD_CreateDiffFile, 0, Guid32(0x70), 1);
  EXPECT_EQ(message.ctime(), 3000000000LL);
  EXPECT_EQ(message.filesize(), 4096);
  EXPECT_TRUE(message.has_flags());
  EXPECT_EQ(message.flags(), 0);
  EXPECT_EQ(message.key(), 0x90000000LL);
  EXPECT_EQ(message.masterfileid(), 8800);
  EXPECT_EQ(message.masterfileuuid(), Guid32(0x60));
  EXPECT_EQ(message.version(), 6);
  EXPECT_EQ(message.difftype(), 2);
  EXPECT_EQ(message.orgver(), 5);
  EXPECT_EQ(message.masterfilesize(), 1 << 20);
  EXPECT_EQ(message.inodeno(), 12);
  EXPECT_FALSE(message.has_dataserviceid() || message.has_dataserviceuuid());
}

TEST_F(CmdBuildersTest, RenameFlagsAndDeleteByIdStoreTheirFields) {
  file_.file_id = 6100;
  ASSERT_EQ(QueueRenameFileCmdOn(context_, inodes_, 0, file_, u"new name"), kVeskOk);
  ASSERT_EQ(QueueSetVeskFlagsCmdOn(context_, 1, file_, kServerFirstBlockSynced, 1, 1), kVeskOk);
  Guid guid;
  // Copies the raw guid bytes, so the head's UUID text matches Guid32(0x40).
  std::memcpy(&guid, file_.guid, sizeof(guid));
  ASSERT_EQ(QueueDeleteFileByIdCmdOn(context_, 7200, guid), kVeskOk);
  // Three persistent rows give three wake-ups.
  EXPECT_EQ(queue_->queue_semaphore.count(), 3);

  QueuedCommand rename_row = TakeRow();
  EXPECT_EQ(rename_row.cmd_type, CMD_RenameFile);
  // Rename rows wait kRenameFileDelayMs; the parent is loaded for parentuuid and parentid.
  EXPECT_EQ(rename_row.delay_ms, kRenameFileDelayMs);
  auto rename = Parse<VeskCmdRenameFile>(rename_row.cmd);
  ExpectHead(rename.cmdhead(), CMD_RenameFile, 6100, Guid32(0x40), 0);
  EXPECT_EQ(rename.newname(), "new name");
  EXPECT_EQ(rename.parentuuid(), Guid32(0x10));
  EXPECT_EQ(rename.parentid(), 5000);

  QueuedCommand flags_row = TakeRow();
  EXPECT_EQ(flags_row.cmd_type, CMD_SetVeskFlags);
  // The container argument 1 lands both in the row and in the head.
  EXPECT_EQ(flags_row.container_id, 1);
  auto flags = Parse<VeskCmdSetVeskFlags>(flags_row.cmd);
  ExpectHead(flags.cmdhead(), CMD_SetVeskFlags, 6100, Guid32(0x40), 1);
  EXPECT_EQ(flags.veskflags(), kServerFirstBlockSynced);
  EXPECT_EQ(flags.clearflag(), 1);
  EXPECT_EQ(flags.difffile(), 1);

  QueuedCommand by_id_row = TakeRow();
  EXPECT_EQ(by_id_row.cmd_type, CMD_DeleteFile);
  // A delete by id has no inode, so the row carries inode number -1.
  EXPECT_EQ(by_id_row.inode_no, -1);
  EXPECT_EQ(by_id_row.container_id, 0);
  auto by_id = Parse<VeskCmdDeleteFile>(by_id_row.cmd);
  ExpectHead(by_id.cmdhead(), CMD_DeleteFile, 7200, Guid32(0x40), 0);
  // No inode is loaded here, so no file size is sent.
  EXPECT_FALSE(by_id.has_filesize());
}

TEST_F(CmdBuildersTest, DeleteRules) {
  // Created and deleted before the create left: nothing reaches the server.
  ASSERT_EQ(QueueCreateFileCmdOn(context_, inodes_, file_, u"a.txt"), kVeskOk);
  // The waiting create is cancelled by the delete, leaving 0 rows.
  ASSERT_EQ(QueueDeleteFileCmdOn(context_, 0, file_), kVeskOk);
  EXPECT_EQ(Rows(), 0);

  // No server id and nothing waiting: nothing to send, and that is success.
  ASSERT_EQ(QueueDeleteFileCmdOn(context_, 0, file_), kVeskOk);
  EXPECT_EQ(Rows(), 0);

  // Known to the server with a rename waiting: the rename goes, a delete
  // with the file's size is stored.
  file_.file_id = 6100;
  ASSERT_EQ(QueueRenameFileCmdOn(context_, inodes_, 0, file_, u"b.txt"), kVeskOk);
  ASSERT_EQ(QueueDeleteFileCmdOn(context_, 0, file_), kVeskOk);
  // The waiting rename is dropped; only the delete remains.
  EXPECT_EQ(Rows(), 1);
  QueuedCommand row = TakeRow();
  EXPECT_EQ(row.cmd_type, CMD_DeleteFile);
  EXPECT_EQ(row.inode_no, 9);
  auto message = Parse<VeskCmdDeleteFile>(row.cmd);
  ExpectHead(message.cmdhead(), CMD_DeleteFile, 6100, Guid32(0x40), 0);
  // The delete carries the file's 123456-byte size from the inode.
  EXPECT_EQ(message.filesize(), 123456);

  // The create is being sent: the server will know the file, so its delete
  // follows even though the id is not known yet.
  file_.file_id = 0;
  ASSERT_EQ(QueueCreateFileCmdOn(context_, inodes_, file_, u"c.txt"), kVeskOk);
  QueuedCommand create;
  ASSERT_EQ(queue_->store.FetchOldestCommand(&create), kVeskOk);
  // Once the oldest create is marked as being sent, the delete can no longer cancel it, so both
  // rows remain.
  queue_->store.MarkSending(create.id);
  ASSERT_EQ(QueueDeleteFileCmdOn(context_, 0, file_), kVeskOk);
  EXPECT_EQ(Rows(), 2);
  queue_->store.MarkSending(0);
  // The create stays ahead of its delete.
  EXPECT_EQ(TakeRow().cmd_type, CMD_CreateFile);
  EXPECT_EQ(TakeRow().cmd_type, CMD_DeleteFile);
}

TEST_F(CmdBuildersTest, MissingRelatedInodeQueuesNothing) {
  // A parent that cannot be loaded makes both create and rename fail.
  file_.parent_inode = 55;  // not loadable
  EXPECT_EQ(QueueCreateFileCmdOn(context_, inodes_, file_, u"a"), kVeskError);
  EXPECT_EQ(QueueRenameFileCmdOn(context_, inodes_, 0, file_, u"a"), kVeskError);
  InodeRecord diff = MakeInode(12, 0x70, 0);
  // A diff with no master is refused in the same way.
  diff.master_inode = core::kNoInode;
  EXPECT_EQ(QueueCreateDiffFileCmdOn(context_, inodes_, diff), kVeskError);
  EXPECT_EQ(Rows(), 0);
  // Failed builders release no wake-up.
  EXPECT_EQ(queue_->queue_semaphore.count(), 0);
}

TEST_F(CmdBuildersTest, AStoreThatFailsIsReportedByEveryPersistentBuilder) {
  queue_->store.Close();  // as after a failed open at mount
  // A known server id makes the delete build a row instead of returning early, so the closed store
  // is reached.
  file_.file_id = 6100;
  Guid guid{};
  EXPECT_EQ(QueueCreateFileCmdOn(context_, inodes_, file_, u"a"), kVeskError);
  EXPECT_EQ(QueueDeleteFileCmdOn(context_, 0, file_), kVeskError);
  EXPECT_EQ(QueueDeleteFileByIdCmdOn(context_, 1, guid), kVeskError);
  EXPECT_EQ(QueueRenameFileCmdOn(context_, inodes_, 0, file_, u"a"), kVeskError);
  EXPECT_EQ(QueueSetVeskFlagsCmdOn(context_, 0, file_, 1, 0, 0), kVeskError);
  // No builder releases a wake-up when its row could not be written.
  EXPECT_EQ(queue_->queue_semaphore.count(), 0);
  // A drive without a started queue is refused by the drive-index builders.
  EXPECT_EQ(QueueDeleteFileCmd(25, 0, &file_), kVeskError);
}

TEST_F(CmdBuildersTest, MemoryBuildersPlacementDelaysAndFields) {
  // The lock entries copy file_id 6100 and inode 9 into the entry as well as into the message.
  file_.file_id = 6100;
  ASSERT_EQ(QueueFileSecurityCmdOn(context_, 0, file_, u"X:\\a.txt"), kVeskOk);
  ASSERT_EQ(QueueFileLockCmdOn(context_, 0, file_, 0, 444), kVeskOk);  // release: back
  ASSERT_EQ(QueueFileLockCmdOn(context_, 0, file_, 1, 444), kVeskOk);  // take: front
  InodeRecord root = MakeInode(1, 0x90, 10);
  ClientIdentity identity;
  identity.user_id = 31;
  identity.user_uuid = "11111111-2222-3333-4444-555555555555";
  // GetAcl's head takes file id 10 and guid 0x90 from the root inode, while the entry's file_id 0
  // comes from the empty inode.
  ASSERT_EQ(QueueGetAclCmdOn(context_, 0, InodeRecord{}, root, identity), kVeskOk);
  // Four memory entries and no database rows: these builders never touch the store.
  EXPECT_EQ(queue_->mem_queue_semaphore.count(), 4);
  EXPECT_EQ(Rows(), 0);

  struct Expected {
    VeskCmdCode code;
    uint32_t delay;
    int32_t lock;
  };
  // The lock take was pushed to the front, so it pops first. Security, the release (which waits
  // 5000 ms) and GetAcl follow in push order.
  const Expected order[] = {
      {CMD_FileLock, 0, 1}, {CMD_FileSecurity, 0, 0}, {CMD_FileLock, 5000, 0}, {CMD_GetAcl, 0, 0}};
  for (const Expected& e : order) {
    MemQueueEntry* entry = PopMemQueueFront(queue_);
    ASSERT_NE(entry, nullptr);
    std::vector<uint8_t> bytes(entry->cmd, entry->cmd + entry->cmd_len);
    EXPECT_EQ(entry->cmd_code, e.code);
    EXPECT_EQ(entry->delay_ms, e.delay);
    EXPECT_EQ(entry->lock, e.lock);
    // drive_index comes from the context's drive slot 4, and enqueue_tick from the fake clock's
    // 5000.
    EXPECT_EQ(entry->drive_index, 4);
    EXPECT_EQ(entry->enqueue_tick, 5000u);
    if (e.code == CMD_FileLock) {
      EXPECT_EQ(entry->file_id, 6100);
      EXPECT_EQ(entry->inode_no, 9u);
      auto message = Parse<VeskCmdFileLock>(bytes);
      ExpectHead(message.cmdhead(), CMD_FileLock, 6100, Guid32(0x40), 0);
      EXPECT_EQ(message.lockerid(), 444);
      EXPECT_EQ(message.lock(), e.lock);
    } else if (e.code == CMD_FileSecurity) {
      auto message = Parse<VeskCmdFileSecurity>(bytes);
      ExpectHead(message.cmdhead(), CMD_FileSecurity, 6100, Guid32(0x40), 0);
      EXPECT_EQ(message.filename(), "X:\\a.txt");
    } else {
      EXPECT_EQ(entry->file_id, 0);
      auto message = Parse<VeskCmdGetAcl>(bytes);
      ExpectHead(message.cmdhead(), CMD_GetAcl, 10, Guid32(0x90), 0);
      EXPECT_EQ(message.memberid(), 31);
      // The member UUID is sent with its dashes removed; dirlevel is fixed at 999.
      EXPECT_EQ(message.memberuuid(), "11111111222233334444555555555555");
      EXPECT_EQ(message.dirlevel(), 999);
    }
    // A popped entry belongs to the caller and must be freed here.
    FreeMemQueueEntry(entry);
  }
  // An empty memory queue pops as null.
  EXPECT_EQ(PopMemQueueFront(queue_), nullptr);
}

TEST_F(CmdBuildersTest, FileHistoryWalksTheVersionChain) {
  struct Case {
    const char* name;
    uint32_t head;
    size_t items;
  };
  InodeRecord v1 = MakeInode(21, 0xA0, 901);
  // Each item's ctime is the access time in seconds and its filesize is master_size.
  v1.access_time = platform::kFileTimeUnixEpoch + 100 * kSecond;
  v1.master_size = 1000;
  v1.version = 1;
  v1.next_diff = 22;
  InodeRecord v2 = MakeInode(22, 0xB0, 902);
  v2.access_time = platform::kFileTimeUnixEpoch + 200 * kSecond;
  v2.master_size = 2000;
  v2.version = 2;
  // Inode 99 is never Put, so the walk ends after v2.
  v2.next_diff = 99;  // not loadable: the walk stops there
  // The chain inodes are stored only in container 1 while the command is built for container 0, so
  // the walk has to read container 1 to find them.
  inodes_.Put(1, v1);
  inodes_.Put(1, v2);
  InodeRecord looped = MakeInode(23, 0xC0, 903);
  looped.next_diff = 23;  // a damaged chain that points at itself
  inodes_.Put(1, looped);
  // Heads of kNoInode or 0 both mean no chain and produce zero items.
  const Case cases[] = {
      {"no chain (-1)", core::kNoInode, 0},
      {"no chain (0)", 0, 0},
      {"two versions", 21, 2},
      {"looping chain is bounded", 23, static_cast<size_t>(kMaxHistoryItems)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.version_chain = c.head;
    ASSERT_EQ(QueueFileHistoryCmdOn(context_, inodes_, 0, file_, u"X:\\a.txt"), kVeskOk);
    // Every chain link loaded during the walk must be unloaded, even when the walk stops at the
    // item limit.
    EXPECT_EQ(inodes_.loads(), inodes_.unloads());
    MemQueueEntry* entry = PopMemQueueFront(queue_);
    ASSERT_NE(entry, nullptr);
    auto message =
        Parse<VeskCmdFileHistory>(std::vector<uint8_t>(entry->cmd, entry->cmd + entry->cmd_len));
    FreeMemQueueEntry(entry);
    EXPECT_EQ(message.inodeno(), 9);
    EXPECT_EQ(message.filename(), "X:\\a.txt");
    ASSERT_EQ(static_cast<size_t>(message.items_size()), c.items);
    if (c.head == 21) {
      const FileHistoryItem& first = message.items(0);
      EXPECT_EQ(first.inodeno(), 21);
      EXPECT_EQ(first.fileid(), 901);
      EXPECT_EQ(first.ctime(), 100);
      EXPECT_EQ(first.filesize(), 1000);
      EXPECT_EQ(first.version(), 1);
      EXPECT_EQ(message.items(1).inodeno(), 22);
      EXPECT_EQ(message.items(1).ctime(), 200);
    }
  }
}

}  // namespace
}  // namespace vesk::client
