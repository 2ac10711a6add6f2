#include "client/sync/queue/queue_processor.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/common/sync_flags.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/queue/queue_thread_support.h"
#include "client/volume/diff_inode.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/namespace_ops.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::Guid32Of;
using testing::MakeReply;
using testing::QueueVolume;
using testing::ScriptedServer;

constexpr uint64_t kRootId = 0x1234;  // the formatted root's server id

// Gives a stored record a new GUID: its inode number now names another file.
void Reuse(core::InodeRecord* record) {
  Guid guid;
  EXPECT_EQ(VeskCreateGuid(&guid), kVeskOk);
  std::memcpy(record->guid, &guid, sizeof(guid));  // the record is packed
}

template <typename Message>
Message Parse(const std::string& bytes) {
  Message message;
  EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), &message), kVeskOk);
  return message;
}

class QueueProcessorTest : public testing::QueueVolumeTest {
 protected:
  // Drains the queue while the server refuses the first create (its folder
  // is gone) and accepts every later request; the refusal's debug lines
  // stay out of the test's output.
  void DrainRefusingTheFirstCreate() {
    auto creates = std::make_shared<int>(0);
    server_.SetScript(
        [this, creates](const ScriptedServer::Request& r) -> std::optional<std::string> {
          if (++*creates == 1) {
            return MakeReply<VeskRetCreateFile>(r.code, VESK2_ITEM_NOT_EXISTS, 0);
          }
          return server_.Accept(r);
        });
    ::testing::internal::CaptureStderr();
    Drain();
    ::testing::internal::GetCapturedStderr();
  }

  // As the driver's rename does: the node takes the name, then the row.
  void Rename(Mcb* node, std::u16string_view name) {
    RenameMcb(v().drive(), kMainContainer, node->record, name);
    ASSERT_EQ(v().QueueRename(node, name), kVeskOk);
  }
  int Drain() { return v().Drain(QueueProcessorPass); }
  uint32_t SyncFlags(Mcb* node) { return core::testing::Value(node->record->sync_flags); }
  uint64_t FileId(Mcb* node) { return core::testing::Value(node->record->file_id); }

  // A stored delete of a file the server knows as `file_id`.
  void QueueDeleteById(int64_t file_id) {
    Guid guid;
    EXPECT_EQ(VeskCreateGuid(&guid), kVeskOk);
    ASSERT_EQ(QueueDeleteFileByIdCmdOn(*v().context(), file_id, guid), kVeskOk);
  }
};

TEST_F(QueueProcessorTest, ACreateWaitsOutItsDelayAndGoesWithoutAnotherWakeUp) {
  Mcb* file = v().Create(v().root(), u"a.txt", false, 0, 77);
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  const uint64_t queued_at = clock_.FileTimeNow();
  file->record->size = 99;  // grew after the close: the refresh sends the current size
  uint64_t sent_at = 0;
  server_.SetScript([&](const ScriptedServer::Request& r) {
    sent_at = clock_.FileTimeNow();
    return server_.Accept(r);
  });

  EXPECT_EQ(Drain(), 2);  // one wake-up from the builder, one the processor gave itself
  EXPECT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateFile});
  EXPECT_EQ((sent_at - queued_at) / 10000, 3000u);
  auto sent = Parse<VeskCmdCreateFile>(server_.requests()[0].bytes);
  EXPECT_EQ(sent.parentid(), static_cast<int64_t>(kRootId));
  EXPECT_EQ(sent.parentuuid().size(), 36u);
  EXPECT_EQ(sent.filesize(), 99);
  EXPECT_EQ(FileId(file), static_cast<uint64_t>(server_.last_id()));
  EXPECT_EQ(SyncFlags(file) & (kSyncNotOnServer | kSyncCreateQueued), 0u);
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, ARenameWaitsBehindItsCreateAndGoesWithTheAnswersIds) {
  Mcb* folder = v().Create(v().root(), u"d", true);
  Mcb* file = v().Create(folder, u"f.txt");
  // The file's create is stored before its folder's, so it has to wait.
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  ASSERT_EQ(v().QueueCreate(folder), kVeskOk);
  Rename(file, u"g.txt");

  Drain();
  ASSERT_EQ(server_.codes(),
            (std::vector<int32_t>{CMD_CreateFile, CMD_CreateFile, CMD_RenameFile}));
  std::vector<ScriptedServer::Request> sent = server_.requests();
  EXPECT_EQ(sent[0].head->fileuuid(), Guid32Of(folder->record));
  EXPECT_EQ(Parse<VeskCmdCreateFile>(sent[1].bytes).parentid(),
            static_cast<int64_t>(FileId(folder)));
  auto rename = Parse<VeskCmdRenameFile>(sent[2].bytes);
  EXPECT_EQ(rename.cmdhead().fileid(), static_cast<int64_t>(FileId(file)));
  EXPECT_NE(FileId(file), 0u);
  EXPECT_EQ(rename.parentid(), static_cast<int64_t>(FileId(folder)));
  EXPECT_EQ(rename.newname(), "g.txt");
  EXPECT_EQ(v().Rows(), 0);
}

// The driver's close of a new file can come after its first rename: that
// rename's row, stored before the create, waits behind it and goes after
// the renames stored later. Whatever the order, the server ends at the name
// the file has now.
TEST_F(QueueProcessorTest, ARenameThatWaitedBehindItsCreateLeavesTheServerAtTheNameOfNow) {
  Mcb* folder = v().Create(v().root(), u"d", true, 0x4321);
  Mcb* file = v().Create(v().root(), u"a.txt");
  Rename(file, u"b.txt");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  Rename(file, u"c.txt");
  UnlinkMcb(v().drive(), kMainContainer, file, true);  // moved into the folder
  AppendChildMcb(v().drive(), kMainContainer, folder, file, true);
  file->record->parent_inode = folder->inode_number;
  Rename(file, u"e.txt");

  Drain();
  ASSERT_EQ(server_.codes(),
            (std::vector<int32_t>{CMD_CreateFile, CMD_RenameFile, CMD_RenameFile, CMD_RenameFile}));
  for (const ScriptedServer::Request& r : server_.requests()) {
    if (r.head->cmdtype() != CMD_RenameFile) continue;
    auto rename = Parse<VeskCmdRenameFile>(r.bytes);
    EXPECT_EQ(rename.newname(), "e.txt");
    EXPECT_EQ(rename.parentid(), 0x4321);
    EXPECT_EQ(rename.parentuuid(), Guid32Of(folder->record));
  }
  EXPECT_EQ(v().Rows(), 0);
}

// A folder made, then moved and renamed before its create went: the create
// names the folder it is in now with the name it has now (the old name may
// be taken there), and the rename after it changes nothing.
TEST_F(QueueProcessorTest, ACreateGoesWithTheFolderAndTheNameOfNow) {
  Mcb* first = v().Create(v().root(), u"first", true, 0x4321);
  Mcb* second = v().Create(v().root(), u"second", true, 0x4322);
  Mcb* folder = v().Create(first, u"inner", true);
  ASSERT_EQ(v().QueueCreate(folder), kVeskOk);
  UnlinkMcb(v().drive(), kMainContainer, folder, true);  // moved into `second`
  AppendChildMcb(v().drive(), kMainContainer, second, folder, true);
  folder->record->parent_inode = second->inode_number;
  Rename(folder, u"n51");

  Drain();
  ASSERT_EQ(server_.codes(), (std::vector<int32_t>{CMD_CreateFile, CMD_RenameFile}));
  auto create = Parse<VeskCmdCreateFile>(server_.requests()[0].bytes);
  EXPECT_EQ(create.filename(), "n51");
  EXPECT_EQ(create.parentid(), 0x4322);
  auto rename = Parse<VeskCmdRenameFile>(server_.requests()[1].bytes);
  EXPECT_EQ(rename.newname(), "n51");
  EXPECT_EQ(rename.parentid(), 0x4322);
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, CommandsThatCanNeverGoAreDropped) {
  struct Case {
    const char* name;
    // Stores the command; the file's folder has no server id.
    std::function<void(QueueVolume&, Mcb* folder)> store;
  };
  const Case cases[] = {
      {"create whose parent has neither id nor create",
       [](QueueVolume& v, Mcb* folder) {
         EXPECT_EQ(v.QueueCreate(v.Create(folder, u"f")), kVeskOk);
       }},
      {"rename into a folder whose create is gone",
       [](QueueVolume& v, Mcb* folder) {
         Mcb* file = v.Create(v.root(), u"known", false, 555);
         UnlinkMcb(v.drive(), 0, file, true);
         AppendChildMcb(v.drive(), 0, folder, file, true);
         file->record->parent_inode = folder->inode_number;
         EXPECT_EQ(v.QueueRename(file, u"known"), kVeskOk);
       }},
      {"rename of a file whose create is gone",
       [](QueueVolume& v, Mcb*) {
         EXPECT_EQ(v.QueueRename(v.Create(v.root(), u"new"), u"newer"), kVeskOk);
       }},
      {"create of an inode that now holds another file",
       [](QueueVolume& v, Mcb*) {
         Mcb* file = v.Create(v.root(), u"reused");
         EXPECT_EQ(v.QueueCreate(file), kVeskOk);
         Reuse(file->record);
       }},
      {"create of an inode the server knows already",
       [](QueueVolume& v, Mcb*) {
         Mcb* file = v.Create(v.root(), u"sent");
         EXPECT_EQ(v.QueueCreate(file), kVeskOk);
         file->record->file_id = 4242;  // answered, then a crash before the row went
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    Mcb* folder =
        v().Create(v().root(), u"folder" + platform::Utf8ToUtf16(std::to_string(index++)), true);
    c.store(v(), folder);
    clock_.Advance(3000);
    EXPECT_LE(Drain(), 3);  // bounded: nothing is re-queued for ever
    EXPECT_EQ(v().Rows(), 0);
    EXPECT_TRUE(server_.codes().empty());
  }
}

TEST_F(QueueProcessorTest, RowsThatCanNeverGoDoNotBlockTheRowsBehindThem) {
  std::string path;
  ASSERT_EQ(CmdQueueDbPath(std::u16string_view(v().context()->fs_params.container_folder), &path),
            kVeskOk);
  auto store_head = [&](int32_t row_code, int32_t head_code, uint32_t group) {
    VeskCmdDeleteFile message;
    message.mutable_cmdhead()->set_cmdtype(static_cast<VeskCmdCode>(head_code));
    message.mutable_cmdhead()->set_groupid(static_cast<int32_t>(group));
    message.mutable_cmdhead()->set_fileid(9);
    std::string bytes = message.SerializeAsString();
    ASSERT_EQ(v().store().EnqueueCommand(0, -1, "x", row_code, bytes.data(), bytes.size(), 0),
              kVeskOk);
  };
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    raw.exec(
        "INSERT INTO veskcmd_queue (time_stamp, cmd_type, file_uuid, cmd_len, cmd, inodeNo, "
        "container_id, delay, flag) VALUES (0, 13, 'x', 99, x'0102', -1, 0, 0, 0);");
  }
  ASSERT_EQ(v().store().EnqueueCommand(0, -1, "x", CMD_DeleteFile, "\xff\xff\xff", 3, 0), kVeskOk);
  store_head(CMD_FileLock, CMD_FileLock, testing::kTestGroupId);      // not a stored code
  store_head(CMD_DeleteFile, CMD_RenameFile, testing::kTestGroupId);  // not its row's code
  store_head(CMD_DeleteFile, CMD_DeleteFile, 12345);                  // another group
  QueueDeleteById(0);                                                 // no server id
  QueueDeleteById(31);
  v().queue()->queue_semaphore.Release(6);

  Drain();
  ASSERT_EQ(server_.codes(), std::vector<int32_t>{CMD_DeleteFile});
  EXPECT_EQ(server_.requests()[0].head->fileid(), 31);
  EXPECT_EQ(v().Rows(), 0);
}

// A reply with the head of `code` and, as field 2, a status message holding
// the raw varint `status` (which may be a value the schema does not list).
std::string RawStatusReply(int32_t code, uint8_t status) {
  VeskCmdHead head;
  head.set_cmdtype(static_cast<VeskCmdCode>(code));
  head.set_fileid(1);
  std::string head_bytes = head.SerializeAsString();
  std::string out;
  out.push_back(0x0A);
  out.push_back(static_cast<char>(head_bytes.size()));
  out += head_bytes;
  out += std::string{0x12, 0x02, 0x08, static_cast<char>(status)};
  return out;
}

TEST_F(QueueProcessorTest, RepliesThatNameNoVerdictAreNetworkErrorsAndTheRowIsRetried) {
  struct Case {
    const char* name;
    std::string reply;
  };
  VeskRetCreateFile no_status;
  no_status.mutable_cmdhead()->set_cmdtype(CMD_CreateFile);
  no_status.mutable_cmdhead()->set_fileid(5);
  const Case cases[] = {
      {"empty reply", ""},
      {"bytes that do not parse", "\xff\xff\xff\xff"},
      {"no status", no_status.SerializePartialAsString()},
      {"a status the schema does not list", RawStatusReply(CMD_CreateFile, 99)},
      {"another command's code", MakeReply<VeskRetCreateFile>(CMD_RenameFile, 0, 5)},
      {"a create accepted with file id 0", MakeReply<VeskRetCreateFile>(CMD_CreateFile, 0, 0)},
      {"status 7", MakeReply<VeskRetCreateFile>(CMD_CreateFile, VESK2_NET_ERROR, 5)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mcb* file = v().Create(v().root(), u"r" + platform::Utf8ToUtf16(std::to_string(index++)));
    ASSERT_EQ(v().QueueCreate(file), kVeskOk);
    clock_.Advance(3000);
    server_.SetScript([&](const ScriptedServer::Request&) { return c.reply; });
    const uint64_t slept = clock_.slept_ms();
    EXPECT_EQ(v().Drain(QueueProcessorPass, 1), 1);  // the pass re-arms the thread...
    EXPECT_EQ(v().queue()->queue_semaphore.count(), 1);
    EXPECT_EQ(clock_.slept_ms() - slept, kQueueRetryMs);  // ...after kQueueRetryMs
    EXPECT_EQ(v().Rows(), 1);
    EXPECT_EQ(FileId(file), 0u);
    EXPECT_EQ(SyncFlags(file) & kSyncCreateQueued, kSyncCreateQueued);

    server_.SetScript([&](const ScriptedServer::Request& r) { return server_.Accept(r); });
    Drain();
    EXPECT_EQ(v().Rows(), 0);
    EXPECT_EQ(FileId(file), static_cast<uint64_t>(server_.last_id()));
  }
  // "CMD_Status" is an answer like the request's own code.
  Mcb* file = v().Create(v().root(), u"status");
  ASSERT_EQ(v().QueueRename(file, u"x"), kVeskOk);
  file->record->file_id = 88;
  server_.SetScript([](const ScriptedServer::Request&) { return MakeReply(CMD_Status, 3, 0); });
  Drain();
  EXPECT_EQ(v().Rows(), 0);
}

// A server that keeps accepting a create without an id: the create is given
// up after a few tries, the drive's tree is refreshed, the rows behind it go,
// and the item can be created again by its next close.
TEST_F(QueueProcessorTest, ACreateAcceptedWithoutAnIdIsGivenUpAndTheQueueGoesOn) {
  Mcb* faulty = v().Create(v().root(), u"faulty");
  Mcb* next = v().Create(v().root(), u"next");
  ASSERT_EQ(v().QueueCreate(faulty), kVeskOk);
  ASSERT_EQ(v().QueueCreate(next), kVeskOk);
  const std::string faulty_uuid = Guid32Of(faulty->record);
  int id_less = 0;
  server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
    if (r.head->fileuuid() == faulty_uuid) {
      ++id_less;
      return MakeReply<VeskRetCreateFile>(r.code, VESK2_SUCCESS, 0);
    }
    return server_.Accept(r);
  });
  std::vector<uint32_t> refreshes;
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->request_tree_refresh = [&](int32_t, uint32_t group_id) {
      refreshes.push_back(group_id);
    };
  });
  ::testing::internal::CaptureStderr();
  Drain();
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(id_less, 1);   // tried again...
  EXPECT_LT(id_less, 10);  // ...a bounded number of times
  EXPECT_EQ(refreshes, std::vector<uint32_t>{testing::kTestGroupId});
  EXPECT_EQ(v().Rows(), 0);
  EXPECT_EQ(FileId(faulty), 0u);
  EXPECT_EQ(SyncFlags(faulty) & kSyncCreateQueued, 0u);  // the next close queues its create
  EXPECT_EQ(FileId(next), static_cast<uint64_t>(server_.last_id()));
}

TEST_F(QueueProcessorTest, WhileTheGuiProgramIsDownRowsWaitThenEveryOneGoesInOrder) {
  for (int64_t id : {11, 12, 13}) QueueDeleteById(id);
  int refused = 0;
  server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
    if (refused < 4) {
      ++refused;
      return std::nullopt;
    }
    return server_.Accept(r);
  });
  Drain();
  std::vector<int64_t> ids;
  for (const auto& r : server_.requests()) ids.push_back(r.head->fileid());
  EXPECT_EQ(ids, (std::vector<int64_t>{11, 11, 11, 11, 11, 12, 13}));
  EXPECT_EQ(clock_.slept_ms(), 4 * kQueueRetryMs);
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, TheDueTestToleratesAClockSetBackAndWaitsOnlyWhatRemains) {
  Mcb* late = v().Create(v().root(), u"late");
  ASSERT_EQ(v().QueueCreate(late), kVeskOk);
  clock_.Advance(2000);
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(clock_.slept_ms(), 1000u);  // 3000 less the 2000 already past
  EXPECT_NE(FileId(late), 0u);

  Mcb* early = v().Create(v().root(), u"early");
  ASSERT_EQ(v().QueueCreate(early), kVeskOk);
  clock_.SetFileTime(clock_.FileTimeNow() - 3600ULL * 10000000ULL);  // an hour back
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(clock_.slept_ms(), 1000u);  // no wait for the hour
  EXPECT_NE(FileId(early), 0u);
}

TEST_F(QueueProcessorTest, AVersionCollisionGoesToTheConflictHandlingWithTheServersVersion) {
  std::vector<std::tuple<int32_t, uint32_t, int32_t>> collisions;
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->process_collision = [&](int32_t drive, uint32_t inode, int32_t version) {
      collisions.emplace_back(drive, inode, version);
    };
  });
  v().DiffFolder();
  Mcb* master = v().Create(v().root(), u"m.doc", false, 700, 10);
  core::InodeRecord* diff = CreateDiffFileInode(v().drive(), master->record, 1, nullptr);
  ASSERT_NE(diff, nullptr);
  CoreInodeSource inodes(v().drive());
  ASSERT_EQ(QueueCreateDiffFileCmdOn(*v().context(), inodes, *diff), kVeskOk);
  ASSERT_EQ(QueueSetVeskFlagsCmdOn(*v().context(), 1, *diff, 1, 0, 1), kVeskOk);
  server_.SetScript([](const ScriptedServer::Request& r) {
    return MakeReply<VeskRetCreateDiffFile>(
        r.code, VESK2_VERSION_COLLISION, 0,
        [](VeskRetCreateDiffFile* reply) { reply->set_currmasterversionindb(9); });
  });
  Drain();
  EXPECT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateDiffFile});
  auto sent = Parse<VeskCmdCreateDiffFile>(server_.requests()[0].bytes);
  EXPECT_EQ(sent.masterfileid(), 700);
  ASSERT_EQ(collisions.size(), 1u);
  EXPECT_EQ(collisions[0],
            std::make_tuple(v().drive(), core::testing::Value(diff->inode_number), 9));
  EXPECT_EQ(v().Rows(), 0);  // the flag change of the diff file went with it
}

TEST_F(QueueProcessorTest, ADiffCreateWhoseMasterNumberNowNamesAnotherFileIsDropped) {
  v().DiffFolder();
  Mcb* master = v().Create(v().root(), u"m.doc", false, 700, 10);
  core::InodeRecord* diff = CreateDiffFileInode(v().drive(), master->record, 1, nullptr);
  ASSERT_NE(diff, nullptr);
  CoreInodeSource inodes(v().drive());
  ASSERT_EQ(QueueCreateDiffFileCmdOn(*v().context(), inodes, *diff), kVeskOk);
  Reuse(master->record);
  Drain();
  EXPECT_TRUE(server_.codes().empty());
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, ARefusedCreateIsReportedAndCanBeQueuedAgain) {
  std::vector<std::pair<int32_t, std::u16string>> reports;
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->report_file_error = [&](int32_t, int32_t code, const std::u16string& name) {
      reports.emplace_back(code, name);
    };
  });
  Mcb* file = v().Create(v().root(), u"denied.txt");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  ASSERT_EQ(v().QueueRename(file, u"other.txt"), kVeskOk);
  server_.SetScript([](const ScriptedServer::Request& r) {
    return MakeReply<VeskRetCreateFile>(r.code, VESK2_DENY, 0);
  });
  Drain();
  EXPECT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateFile});
  EXPECT_EQ(v().Rows(), 0);  // the rename went with it
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(kFileErrorServerRefused, std::u16string(u"denied.txt")));
  EXPECT_EQ(SyncFlags(file) & kSyncCreateQueued, 0u);  // the next close queues the create again
  EXPECT_EQ(FileId(file), 0u);
}

// A file written and closed: its create, and its first full diff (kind 1,
// version 1 on base 1) in its chain, with the diff's create stored when
// `store_diff`.
core::InodeRecord* WrittenFile(QueueVolume& v, Mcb* file, bool store_diff) {
  v.DiffFolder();
  core::InodeRecord* diff = CreateDiffFileInode(v.drive(), file->record, 1, nullptr);
  if (diff == nullptr) return nullptr;
  diff->version = diff->base_version = 1;
  diff->next_diff = core::kNoInode;
  diff->sync_flags |= kSyncNotOnServer | kSyncCreateQueued;
  file->record->version_chain = diff->inode_number;
  EXPECT_EQ(v.QueueCreate(file), kVeskOk);
  // The close counts the version up after it stored the create.
  file->record->version = file->record->base_version = 1;
  CoreInodeSource inodes(v.drive());
  if (store_diff) {
    EXPECT_EQ(QueueCreateDiffFileCmdOn(*v.context(), inodes, *diff), kVeskOk);
  }
  return diff;
}

TEST_F(QueueProcessorTest, ACreateNamesNoVersionAndItsDiffCreateGoesOnce) {
  Mcb* file = v().Create(v().root(), u"written.bin", false, 0, 10);
  core::InodeRecord* diff = WrittenFile(v(), file, true);
  ASSERT_NE(diff, nullptr);
  // Stored again at version 1, as after a refusal or a kill: the server
  // must still start at 0, so that the diff makes it 1, our version.
  ASSERT_EQ(v().store().DeleteFileCommands(Guid32Of(file->record)), kVeskOk);
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  Drain();
  ASSERT_EQ(server_.codes(), (std::vector<int32_t>{CMD_CreateFile, CMD_CreateDiffFile}));
  EXPECT_EQ(Parse<VeskCmdCreateFile>(server_.requests()[0].bytes).version(), 0);
  auto sent = Parse<VeskCmdCreateDiffFile>(server_.requests()[1].bytes);
  EXPECT_EQ(sent.version(), 1);
  EXPECT_EQ(sent.orgver(), 1);
  EXPECT_EQ(sent.masterfileid(), static_cast<int64_t>(FileId(file)));
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, ContentWhoseCreateWasRefusedGoesOnceTheFileIsCreated) {
  // The file's folder was deleted on the server: its first create is refused,
  // and its diff create, whose master then has no id and no create, is
  // dropped. The file is moved elsewhere and its next close creates it.
  Mcb* file = v().Create(v().root(), u"kept.bin", false, 0, 10);
  core::InodeRecord* diff = WrittenFile(v(), file, true);
  ASSERT_NE(diff, nullptr);
  int creates = 0;
  server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
    if (r.code == CMD_CreateFile && ++creates == 1) {
      return MakeReply<VeskRetCreateFile>(r.code, VESK2_ITEM_NOT_EXISTS, 0);
    }
    return server_.Accept(r);
  });
  ::testing::internal::CaptureStderr();
  Drain();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateFile});
  EXPECT_EQ(v().Rows(), 0);

  ASSERT_EQ(v().QueueCreate(file), kVeskOk);  // the next close
  Drain();
  ASSERT_EQ(server_.codes(),
            (std::vector<int32_t>{CMD_CreateFile, CMD_CreateFile, CMD_CreateDiffFile}));
  EXPECT_EQ(Parse<VeskCmdCreateFile>(server_.requests()[1].bytes).version(), 0);
  auto sent = Parse<VeskCmdCreateDiffFile>(server_.requests()[2].bytes);
  EXPECT_EQ(sent.cmdhead().fileuuid(), Guid32Of(diff));
  EXPECT_EQ(sent.masterfileid(), static_cast<int64_t>(FileId(file)));
  EXPECT_EQ(sent.version(), 1);
  EXPECT_NE(core::testing::Value(diff->file_id), 0u);
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, WhatAFolderWhoseCreateWasRefusedHoldsGoesOnceTheFolderIsCreated) {
  // The folder's first create is refused (its own folder was deleted on the
  // server); the creates of what it holds then wait for nothing and are
  // dropped. The folder's next create is accepted.
  Mcb* folder = v().Create(v().root(), u"d", true);
  Mcb* inner = v().Create(folder, u"e", true);
  Mcb* file = v().Create(inner, u"f.txt");
  ASSERT_EQ(v().QueueCreate(folder), kVeskOk);
  ASSERT_EQ(v().QueueCreate(inner), kVeskOk);
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  DrainRefusingTheFirstCreate();
  ASSERT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateFile});
  EXPECT_EQ(v().Rows(), 0);

  ASSERT_EQ(v().QueueCreate(folder), kVeskOk);
  Drain();
  ASSERT_EQ(server_.codes(),
            (std::vector<int32_t>{CMD_CreateFile, CMD_CreateFile, CMD_CreateFile, CMD_CreateFile}));
  std::vector<ScriptedServer::Request> sent = server_.requests();
  EXPECT_EQ(sent[2].head->fileuuid(), Guid32Of(inner->record));
  EXPECT_EQ(Parse<VeskCmdCreateFile>(sent[2].bytes).parentid(),
            static_cast<int64_t>(FileId(folder)));
  EXPECT_EQ(sent[3].head->fileuuid(), Guid32Of(file->record));
  EXPECT_EQ(Parse<VeskCmdCreateFile>(sent[3].bytes).parentid(),
            static_cast<int64_t>(FileId(inner)));
  EXPECT_NE(FileId(file), 0u);
  EXPECT_EQ(v().Rows(), 0);
}

// The creates of what a folder holds were dropped with the folder's refused
// create, and then items left the folder before a create of it was
// accepted: their moves find them marked with no create stored, and they
// (with what they hold) are created where they are now, under the names
// of now. The folder itself, whose refusal took its mark, is left to its
// next close.
TEST_F(QueueProcessorTest, WhatLeftAFolderWhoseCreateWasRefusedIsCreatedWhereItIsNow) {
  Mcb* folder = v().Create(v().root(), u"d", true);
  Mcb* inner = v().Create(folder, u"e", true);
  Mcb* inner_file = v().Create(inner, u"f.txt");
  Mcb* file = v().Create(folder, u"g.txt");
  for (Mcb* node : {folder, inner, inner_file, file}) ASSERT_EQ(v().QueueCreate(node), kVeskOk);
  DrainRefusingTheFirstCreate();
  ASSERT_EQ(server_.codes(), std::vector<int32_t>{CMD_CreateFile});
  ASSERT_EQ(v().Rows(), 0);

  // As the driver's rename does: the tree changes, then the row is stored.
  const uint32_t root = v().root()->inode_number;
  ASSERT_EQ(
      InternalRenameInode(v().drive(), 0, inner->inode_number, folder->inode_number, root, u"e2"),
      kVeskOk);
  ASSERT_EQ(v().QueueRename(inner, u"e2"), kVeskOk);
  ASSERT_EQ(InternalRenameInode(v().drive(), 0, file->inode_number, folder->inode_number, root,
                                u"g2.txt"),
            kVeskOk);
  ASSERT_EQ(v().QueueRename(file, u"g2.txt"), kVeskOk);
  server_.Clear();
  Drain();

  const struct {
    Mcb* node;
    Mcb* parent;
    const char* name;
  } expected[] = {
      {inner, v().root(), "e2"}, {inner_file, inner, "f.txt"}, {file, v().root(), "g2.txt"}};
  std::vector<ScriptedServer::Request> sent = server_.requests();
  ASSERT_EQ(sent.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(FileId(e.node), 0u);
    EXPECT_EQ(SyncFlags(e.node) & (kSyncNotOnServer | kSyncCreateQueued), 0u);
    int found = 0;
    for (const ScriptedServer::Request& r : sent) {
      if (r.code != CMD_CreateFile || r.head->fileuuid() != Guid32Of(e.node->record)) continue;
      ++found;
      auto create = Parse<VeskCmdCreateFile>(r.bytes);
      EXPECT_EQ(create.parentid(), static_cast<int64_t>(FileId(e.parent)));
      EXPECT_EQ(create.filename(), e.name);
    }
    EXPECT_EQ(found, 1);
  }
  EXPECT_EQ(FileId(folder), 0u);
  EXPECT_EQ(v().Rows(), 0);
}

// The item left the folder the server lost while its create was out (a
// delete notice of that folder moved it to the folder's parent, and left
// the create to this pass, whose mark it found set). A refusal for the lost
// folder then stores the create again, for the folder the item is in now.
TEST_F(QueueProcessorTest, AnItemMovedWhileItsCreateWasOutIsCreatedWhereItIsNow) {
  const struct {
    const char* what;
    int32_t status;
    bool moved;
    bool created_again;
  } cases[] = {
      {"gone, moved meanwhile", VESK2_ITEM_NOT_EXISTS, true, true},
      {"gone, still there", VESK2_ITEM_NOT_EXISTS, false, false},
      {"denied, moved meanwhile", VESK2_DENY, true, false},
  };
  uint64_t id = 860;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string tag = platform::Utf8ToUtf16(std::to_string(++id));
    Mcb* gone = v().Create(v().root(), u"gone" + tag, true, id);
    ASSERT_NE(gone, nullptr);
    Mcb* item = v().Create(gone, u"item" + tag, true);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(v().QueueCreate(item), kVeskOk);
    int creates = 0;
    server_.Clear();
    server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
      if (++creates > 1) return server_.Accept(r);
      if (c.moved) {
        EXPECT_EQ(InternalRenameInode(v().drive(), 0, item->inode_number, gone->inode_number,
                                      v().root()->inode_number, item->name),
                  kVeskOk);
      }
      return MakeReply<VeskRetCreateFile>(r.code, c.status, 0);
    });
    ::testing::internal::CaptureStderr();
    Drain();
    ::testing::internal::GetCapturedStderr();
    std::vector<ScriptedServer::Request> sent = server_.requests();
    ASSERT_EQ(sent.size(), c.created_again ? 2u : 1u);
    EXPECT_EQ(Parse<VeskCmdCreateFile>(sent[0].bytes).parentid(), static_cast<int64_t>(id));
    if (c.created_again) {
      EXPECT_EQ(sent[1].code, CMD_CreateFile);
      EXPECT_EQ(Parse<VeskCmdCreateFile>(sent[1].bytes).parentid(),
                static_cast<int64_t>(FileId(v().root())));
      EXPECT_NE(FileId(item), 0u);
    } else {
      EXPECT_EQ(FileId(item), 0u);
      EXPECT_EQ(SyncFlags(item) & kSyncCreateQueued,
                0u);  // left to a close, the refresh or a rescue
    }
    EXPECT_EQ(v().Rows(), 0);
  }
}

// A create the server refuses or answers with a collision takes its file's
// rows with it, its own among them: the pass deletes nothing more (a second
// delete of the same row would log a failure that never happened).
TEST_F(QueueProcessorTest, ARefusedOrCollidingCreateDeletesItsRowOnce) {
  const struct {
    int32_t code;
    int32_t status;
  } cases[] = {
      {CMD_CreateFile, VESK2_DENY},
      {CMD_CreateFile, VESK2_VERSION_COLLISION},
      {CMD_CreateDiffFile, VESK2_DENY},
      {CMD_CreateDiffFile, VESK2_VERSION_COLLISION},
  };
  v().DiffFolder();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " status " << c.status);
    ++index;
    Mcb* file = v().Create(v().root(), u"f" + platform::Utf8ToUtf16(std::to_string(index)), false,
                           c.code == CMD_CreateDiffFile ? 700 + index : 0, 10);
    if (c.code == CMD_CreateFile) {
      ASSERT_EQ(v().QueueCreate(file), kVeskOk);
      ASSERT_EQ(v().QueueRename(file, u"renamed"), kVeskOk);
    } else {
      core::InodeRecord* diff = CreateDiffFileInode(v().drive(), file->record, 1, nullptr);
      ASSERT_NE(diff, nullptr);
      CoreInodeSource inodes(v().drive());
      ASSERT_EQ(QueueCreateDiffFileCmdOn(*v().context(), inodes, *diff), kVeskOk);
      ASSERT_EQ(QueueSetVeskFlagsCmdOn(*v().context(), 1, *diff, 1, 0, 1), kVeskOk);
    }
    server_.Clear();
    server_.SetScript([&c](const ScriptedServer::Request& r) {
      return MakeReply<VeskRetCreateDiffFile>(r.code, c.status, 0);
    });
    ::testing::internal::CaptureStderr();
    Drain();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.codes(), std::vector<int32_t>{c.code});
    EXPECT_EQ(v().Rows(), 0);
    EXPECT_EQ(log.find("row delete failed"), std::string::npos) << log;
  }
}

// A create refused because what it names is gone on the server (its folder,
// or a diff's master) shows the drive holds an item the server deleted:
// every later close would be refused the same way until a refresh takes
// the stale item away. Other refusals say nothing of the tree.
TEST_F(QueueProcessorTest, ACreateRefusedForAFolderTheServerLacksAsksForATreeRefresh) {
  const struct {
    int32_t code;
    int32_t status;
    bool refreshed;
  } cases[] = {
      {CMD_CreateFile, VESK2_ITEM_NOT_EXISTS, true},
      {CMD_CreateDiffFile, VESK2_ITEM_NOT_EXISTS, true},
      {CMD_CreateFile, VESK2_DENY, false},
      {CMD_CreateDiffFile, VESK2_VERSION_COLLISION, false},
  };
  v().DiffFolder();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " status " << c.status);
    ++index;
    std::vector<uint32_t> refreshes;
    v().SetHooks([&](QueueHooks* hooks) {
      hooks->request_tree_refresh = [&](int32_t drive, uint32_t group_id) {
        EXPECT_EQ(drive, v().drive());
        refreshes.push_back(group_id);
      };
    });
    Mcb* folder = v().Create(v().root(), u"d" + platform::Utf8ToUtf16(std::to_string(index)), true,
                             800 + index);
    ASSERT_NE(folder, nullptr);
    Mcb* file = v().Create(folder, u"f", false, c.code == CMD_CreateDiffFile ? 900 + index : 0, 10);
    ASSERT_NE(file, nullptr);
    if (c.code == CMD_CreateFile) {
      ASSERT_EQ(v().QueueCreate(file), kVeskOk);
    } else {
      core::InodeRecord* diff = CreateDiffFileInode(v().drive(), file->record, 1, nullptr);
      ASSERT_NE(diff, nullptr);
      CoreInodeSource inodes(v().drive());
      ASSERT_EQ(QueueCreateDiffFileCmdOn(*v().context(), inodes, *diff), kVeskOk);
    }
    server_.Clear();
    server_.SetScript([&c](const ScriptedServer::Request& r) {
      return MakeReply<VeskRetCreateDiffFile>(r.code, c.status, 0);
    });
    Drain();
    EXPECT_EQ(server_.codes(), std::vector<int32_t>{c.code});
    EXPECT_EQ(v().Rows(), 0);
    EXPECT_EQ(refreshes,
              c.refreshed ? std::vector<uint32_t>{testing::kTestGroupId} : std::vector<uint32_t>{});
  }
}

// A create refused because its name is taken is never dropped while its
// item is on the drive. While a delete is on its way the name may be the
// deleted item's: the create waits behind it. With none left another item
// really holds the name: the item becomes a conflict copy, created under
// its new name. A copy refused again takes the usual course (reported), so
// a server that refuses every name never has it renamed over and over.
// The item that holds the name may never have been told to this drive (it
// came while the client was down): a copy made asks for a tree refresh.
TEST_F(QueueProcessorTest, ACreateRefusedForATakenNameWaitsForDeletesOrGoesAsAConflictCopy) {
  const struct {
    const char* name;
    bool delete_on_its_way;
    int refusals;  // answers "name taken" to this many creates (-1: to all)
    std::vector<int32_t> codes;
    bool renamed;
    bool created;
    size_t refreshes;
  } cases[] = {
      {"the replaced item's delete frees the name",
       true,
       1,
       {CMD_CreateFile, CMD_DeleteFile, CMD_CreateFile},
       false,
       true,
       0},
      {"another item holds the name", false, 1, {CMD_CreateFile, CMD_CreateFile}, true, true, 1},
      {"every name is refused", false, -1, {CMD_CreateFile, CMD_CreateFile}, true, false, 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> reports;
    size_t refreshes = 0;
    v().SetHooks([&](QueueHooks* hooks) {
      hooks->report_file_error = [&](int32_t, int32_t, const std::u16string& name) {
        reports.push_back(name);
      };
      hooks->request_tree_refresh = [&](int32_t, uint32_t) { ++refreshes; };
    });
    const std::u16string name = u"doc" + platform::Utf8ToUtf16(std::to_string(++index)) + u".txt";
    Mcb* file = v().Create(v().root(), name);
    ASSERT_EQ(v().QueueCreate(file), kVeskOk);
    if (c.delete_on_its_way) QueueDeleteById(4200 + index);
    auto refused = std::make_shared<int>(0);
    server_.Clear();
    server_.SetScript([&, refused](const ScriptedServer::Request& r) -> std::optional<std::string> {
      if (r.code == CMD_CreateFile && (c.refusals < 0 || (*refused)++ < c.refusals)) {
        return MakeReply<VeskRetCreateFile>(r.code, VESK2_ITEM_EXISTS, 0);
      }
      return server_.Accept(r);
    });
    ::testing::internal::CaptureStderr();
    Drain();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.codes(), c.codes);
    EXPECT_EQ(v().Rows(), 0);
    EXPECT_EQ(file->name != name, c.renamed) << platform::Utf16ToUtf8(file->name);
    EXPECT_EQ(FileId(file) != 0, c.created);
    if (c.renamed) {
      EXPECT_TRUE(
          file->name.starts_with(u"doc" + platform::Utf8ToUtf16(std::to_string(index)) + u"-"));
      EXPECT_TRUE(file->name.ends_with(u".txt"));
      // The second create names the copy.
      const auto requests = server_.requests();
      EXPECT_EQ(Parse<VeskCmdCreateFile>(requests.back().bytes).filename(),
                platform::Utf16ToUtf8(file->name));
    }
    // Each step leaves a line; only a copy refused again is reported.
    EXPECT_NE(log.find("name taken on the server"), std::string::npos) << log;
    EXPECT_EQ(reports.size(), c.created ? 0u : 1u);
    EXPECT_EQ(refreshes, c.refreshes);
  }
}

// The item gave its name to a server item (another device's, come while
// the create was out): the refusal was of the name it had, not of its name
// of now, which the create is sent under at once. No second conflict name.
TEST_F(QueueProcessorTest, ACreateRefusedForANameTheItemGaveUpGoesAgainUnderItsNameOfNow) {
  Mcb* file = v().Create(v().root(), u"both.txt");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  const std::u16string copy = u"both-1114-22.13.20.000.txt";
  server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
    if (r.code == CMD_CreateFile && Parse<VeskCmdCreateFile>(r.bytes).filename() == "both.txt") {
      EXPECT_EQ(InternalRenameInode(v().drive(), 0, file->inode_number, v().root()->inode_number,
                                    v().root()->inode_number, copy),
                kVeskOk);
      return MakeReply<VeskRetCreateFile>(r.code, VESK2_ITEM_EXISTS, 0);
    }
    return server_.Accept(r);
  });
  Drain();
  EXPECT_EQ(server_.codes(), (std::vector<int32_t>{CMD_CreateFile, CMD_CreateFile}));
  EXPECT_EQ(file->name, copy);
  EXPECT_EQ(Parse<VeskCmdCreateFile>(server_.requests().back().bytes).filename(),
            platform::Utf16ToUtf8(copy));
  EXPECT_NE(FileId(file), 0u);
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, ADeleteQueuedWhileTheCreateIsOutGetsTheCreatesIdAndGoesOnce) {
  Mcb* file = v().Create(v().root(), u"short-lived.tmp");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  server_.SetScript([&](const ScriptedServer::Request& r) {
    if (r.code == CMD_CreateFile) {
      // The application deletes the file while its create is on its way.
      EXPECT_EQ(v().QueueDelete(file), kVeskOk);
      RemoveMcb(v().drive(), 0, file);
    }
    return server_.Accept(r);
  });
  Drain();
  ASSERT_EQ(server_.codes(), (std::vector<int32_t>{CMD_CreateFile, CMD_DeleteFile}));
  EXPECT_EQ(server_.requests()[1].head->fileid(), server_.last_id());
  EXPECT_EQ(v().Rows(), 0);
}

TEST_F(QueueProcessorTest, AFileDeletedBeforeItsCreateWasAnsweredIsDeletedOnTheServer) {
  Mcb* file = v().Create(v().root(), u"gone.tmp");
  ASSERT_EQ(v().QueueCreate(file), kVeskOk);
  server_.SetScript([&](const ScriptedServer::Request& r) {
    if (r.code == CMD_CreateFile) RemoveMcb(v().drive(), 0, file);  // no delete queued
    return server_.Accept(r);
  });
  Drain();
  ASSERT_EQ(server_.codes(), (std::vector<int32_t>{CMD_CreateFile, CMD_DeleteFile}));
  EXPECT_EQ(server_.requests()[1].head->fileid(), server_.last_id());
}

TEST_F(QueueProcessorTest, AVolumeBusyWithATreeRefreshIsTriedAgainLater) {
  QueueDeleteById(21);
  std::promise<void> held;
  std::promise<void> release;
  std::thread refresh([&] {
    std::lock_guard busy(v().context()->busy_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(v().Drain(QueueProcessorPass, 1), 1);
  EXPECT_TRUE(server_.codes().empty());
  EXPECT_EQ(clock_.slept_ms(), kQueueBusyRetryMs);
  EXPECT_EQ(v().queue()->queue_semaphore.count(), 1);
  release.set_value();
  refresh.join();
  Drain();
  EXPECT_EQ(server_.codes(), std::vector<int32_t>{CMD_DeleteFile});
}

TEST_F(QueueProcessorTest, TheLastAnswerToARenameAsksForATreeRefreshWhenTheDriveMayDiffer) {
  struct Case {
    const char* what;
    bool notice_left_out;  // a rename notice was not applied for ours
    int renames;           // of the file, queued before the pass
    int32_t status;        // the server's answer to each
    // Renames the server had seen when the refresh was asked; none: no refresh.
    std::vector<size_t> refreshed_after;
  };
  const Case cases[] = {
      {"accepted", false, 1, VESK2_SUCCESS, {}},
      {"refused: name taken", false, 1, VESK2_ITEM_EXISTS, {1}},
      {"refused: gone", false, 1, VESK2_ITEM_NOT_EXISTS, {1}},
      {"accepted after a notice was left out", true, 1, VESK2_SUCCESS, {1}},
      {"the last of two after a notice was left out", true, 2, VESK2_SUCCESS, {2}},
      {"two refused: only the last asks", false, 2, VESK2_ERROR, {2}},
  };
  uint64_t id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> refreshed_after;
    v().SetHooks([&](QueueHooks* hooks) {
      hooks->request_tree_refresh = [&](int32_t drive, uint32_t group_id) {
        EXPECT_EQ(drive, v().drive());
        EXPECT_EQ(group_id, testing::kTestGroupId);
        refreshed_after.push_back(server_.codes().size());
      };
    });
    server_.SetScript([&](const ScriptedServer::Request& r) {
      return MakeReply(r.code, c.status, r.head->fileid());
    });
    server_.Clear();
    const std::u16string name(1, static_cast<char16_t>(u'a' + (id - 900)));
    Mcb* file = v().Create(v().root(), name, false, ++id);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < c.renames; ++i) {
      ASSERT_EQ(v().QueueRename(file, name + std::u16string(i + 1, u'r')), kVeskOk);
    }
    if (c.notice_left_out) file->state_flags.fetch_or(kMcbRemoteRenameSkipped);
    Drain();
    EXPECT_EQ(server_.codes().size(), static_cast<size_t>(c.renames));
    EXPECT_EQ(refreshed_after, c.refreshed_after);
    EXPECT_EQ(file->state_flags.load() & kMcbRemoteRenameSkipped, 0);
    // A refusal leaves the file at a place the server does not have: a
    // delete of a folder here then lets it go elsewhere first.
    EXPECT_EQ((file->state_flags.load() & kMcbPlaceRefused) != 0, c.status != VESK2_SUCCESS);
    EXPECT_EQ(v().Rows(), 0);
  }
}

// A rename refused because its new name is taken, while a delete of this
// drive waits behind it (the delete of the file it replaced, queued by an
// answer that came after the rename, or by a held delete decided at a
// start): the rename waits for the delete and then takes the name; the
// drive is left as it is. With no delete on its way the refusal stands.
TEST_F(QueueProcessorTest, ARenameRefusedForATakenNameWaitsForTheDeletesOnTheirWay) {
  const struct {
    const char* what;
    bool delete_on_its_way;
    std::vector<int32_t> codes;
    size_t refreshes;
  } cases[] = {
      {"the replaced file's delete frees the name",
       true,
       {CMD_RenameFile, CMD_DeleteFile, CMD_RenameFile},
       0},
      {"another item holds the name", false, {CMD_RenameFile}, 1},
  };
  uint64_t id = 950;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t refreshes = 0;
    v().SetHooks([&](QueueHooks* hooks) {
      hooks->request_tree_refresh = [&](int32_t, uint32_t) { ++refreshes; };
    });
    auto refused = std::make_shared<bool>(false);
    server_.Clear();
    server_.SetScript([&, refused](const ScriptedServer::Request& r) -> std::optional<std::string> {
      if (r.code == CMD_RenameFile && !*refused) {
        *refused = true;
        return MakeReply(r.code, VESK2_ITEM_EXISTS, r.head->fileid());
      }
      return MakeReply(r.code, VESK2_SUCCESS, r.head->fileid());
    });
    const std::u16string name = u"kept" + platform::Utf8ToUtf16(std::to_string(++id));
    Mcb* file = v().Create(v().root(), name, false, id);
    ASSERT_NE(file, nullptr);
    Rename(file, name + u".txt");
    if (c.delete_on_its_way) QueueDeleteById(static_cast<int64_t>(id) + 1000);
    ::testing::internal::CaptureStderr();
    Drain();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.codes(), c.codes);
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ((file->state_flags.load() & kMcbPlaceRefused) != 0, !c.delete_on_its_way);
    EXPECT_EQ(v().Rows(), 0);
  }
}

}  // namespace
}  // namespace vesk::client
