#include "client/sync/diff/diff_lists.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/diff/diff_queue.h"
#include "client/sync/diff/diff_test_support.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::ScriptedServer;

constexpr int64_t kFileId = 500;

class DiffListsTest : public testing::DiffVolumeTest {
 protected:
  void SetUp() override {
    DiffVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    volume_->SetHooks([this](QueueHooks* hooks) {
      hooks->queue_transfer = [this](int32_t, core::InodeRecord* diff, bool download) {
        (download ? downloads_ : uploads_).push_back(+diff->inode_number);
      };
      hooks->should_transfer_now = [](int32_t, uint32_t) { return true; };
      hooks->peer_remove_request = [this](int32_t, int64_t file_id, int64_t) {
        std::lock_guard<std::mutex> guard(lock_);
        peer_removes_.push_back(file_id);
      };
    });
    server_.SetScript([this](const ScriptedServer::Request& r) -> std::optional<std::string> {
      if (r.code != CMD_GetDiffFiles) return server_.Accept(r);
      VeskCmdGetDiffFiles request;
      EXPECT_EQ(ParseMessage(r.bytes.data(), r.bytes.size(), &request), kVeskOk);
      requests_.push_back(request);
      if (before_answer_) before_answer_();
      return testing::MakeReply<VeskRetGetDiffFiles>(r.code, status_, 0,
                                                     [&](VeskRetGetDiffFiles* reply) {
                                                       for (const auto& p : packets_) {
                                                         *reply->add_files() = p;
                                                       }
                                                     });
    });
    file_ = volume_->Create(volume_->root(), u"plan.txt", false, kFileId);
    ASSERT_NE(file_, nullptr);
    file_->record->version = 4;
    std::memcpy(&guid_, file_->record->guid, sizeof(guid_));
  }
  static VeskFile Record(int32_t type, int32_t version, int32_t base_version, int64_t id) {
    VeskFile f;
    Guid guid;
    EXPECT_EQ(VeskCreateGuid(&guid), kVeskOk);
    f.set_uuid(UuidToStr32(guid));
    f.set_id(id);
    f.set_size(1000);
    f.set_version(version);
    f.set_orgversion(base_version);
    f.set_difftype(type);
    f.set_masterfilesize(900);
    return f;
  }
  void AnswerPacket(uint32_t master, std::vector<VeskFile> files) {
    VeskDiffFilePacket p;
    p.set_masterinodeno(static_cast<int32_t>(master));
    for (const VeskFile& f : files) *p.add_difffiles() = f;
    packets_.push_back(p);
  }

  Mcb* file_ = nullptr;
  Guid guid_{};
  int32_t status_ = VESK2_SUCCESS;
  std::vector<VeskDiffFilePacket> packets_;
  std::vector<VeskCmdGetDiffFiles> requests_;
  std::function<void()> before_answer_;
  std::vector<uint32_t> downloads_;
  std::vector<uint32_t> uploads_;
  std::mutex lock_;
  std::vector<int64_t> peer_removes_;
};

TEST_F(DiffListsTest, FullCopyAndDeltaJoinTheChain) {
  AnswerPacket(file_->inode_number, {Record(1, 5, 0, 801), Record(2, 6, 5, 802)});
  ASSERT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 1, +file_->inode_number), kVeskOk);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].type(), 1);
  EXPECT_EQ(requests_[0].cmdhead().fileuuid(), UuidToStr32(guid_));
  EXPECT_EQ(requests_[0].masterfiles(0).version(), 4);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file_->record);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(+file_->record->diff_inode, +chain[0]->inode_number);
  EXPECT_EQ(+chain[0]->file_id, 801u);
  EXPECT_EQ(+chain[1]->base_version, 5u);
  EXPECT_EQ(+chain[1]->master_size, 900u);
  EXPECT_EQ(+chain[1]->master_inode, +file_->inode_number);
  EXPECT_EQ(+file_->record->version, 6u);
  EXPECT_EQ(+file_->record->base_version, 4u);
  EXPECT_EQ(downloads_, (std::vector<uint32_t>{+chain[0]->inode_number, +chain[1]->inode_number}));
}

// A file that became a conflict copy keeps the server's diff files under
// their names until the next rescan; the entry that took over the file's
// server identity asks for the same ones and gets them in its own chain.
TEST_F(DiffListsTest, ADiffFileAnotherFileLeftIsMadeForTheFileThatAsks) {
  Mcb* copy = volume_->Create(volume_->root(), u"plan-0305-14.07.09.045.txt", false, 0);
  ASSERT_NE(copy, nullptr);
  Guid copy_guid;
  std::memcpy(&copy_guid, copy->record->guid, sizeof(copy_guid));
  const VeskFile full = Record(1, 5, 0, 801);
  AnswerPacket(copy->inode_number, {full});
  ASSERT_EQ(GetFileDiffs(drive(), kFileId, copy_guid, 0, 2, +copy->inode_number), kVeskOk);
  ASSERT_EQ(testing::Chain(drive(), copy->record).size(), 1u);
  copy->record->guid[0] ^= 1;  // the copy's new identity

  packets_.clear();
  AnswerPacket(file_->inode_number, {full, Record(2, 6, 5, 802)});
  ASSERT_EQ(GetFileDiffs(drive(), kFileId, guid_, 0, 2, +file_->inode_number), kVeskOk);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file_->record);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(+chain[0]->file_id, 801u);
  EXPECT_EQ(+chain[0]->master_inode, +file_->inode_number);
  EXPECT_EQ(+file_->record->diff_inode, +chain[0]->inode_number);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 2u) << "the copy's left-over inode went";

  // Asked again, the file's own inodes stay as they are.
  ASSERT_EQ(GetFileDiffs(drive(), kFileId, guid_, 0, 2, +file_->inode_number), kVeskOk);
  EXPECT_EQ(testing::Chain(drive(), file_->record), chain);
}

// A full copy marked "on access only" is fetched at once unless its file
// is itself fetched on access.
TEST_F(DiffListsTest, FullCopyOnAccessOnlyFollowsItsFile) {
  for (const bool file_on_access : {false, true}) {
    SCOPED_TRACE(file_on_access);
    packets_.clear();
    VeskFile full = Record(1, 5, 0, 801);
    full.set_fsflags(kSyncAccessOnDemand);
    AnswerPacket(file_->inode_number, {full});
    if (file_on_access) file_->record->sync_flags |= kSyncAccessOnDemand;
    ASSERT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 1, +file_->inode_number), kVeskOk);
    LoadedCoreInode made(drive(), 1, file_->record->diff_inode);
    ASSERT_NE(made.get(), nullptr);
    EXPECT_EQ((+made.get()->sync_flags & kSyncAccessOnDemand) != 0, file_on_access);
  }
}

TEST_F(DiffListsTest, EmptyPacketOrRefusalLeavesTheVersions) {
  AnswerPacket(file_->inode_number, {});
  EXPECT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 2, +file_->inode_number), kVeskOk);
  status_ = VESK2_ERROR;
  EXPECT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 2, +file_->inode_number), kVeskError);
  EXPECT_EQ(+file_->record->version, 4u);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 0u);
}

TEST_F(DiffListsTest, PacketForAnotherFileCreatesNothing) {
  Mcb* other = volume_->Create(volume_->root(), u"other.txt", false, 600);
  AnswerPacket(other->inode_number, {Record(1, 5, 0, 801)});
  EXPECT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 1, +file_->inode_number), kVeskError);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 0u);
  EXPECT_EQ(+other->record->version, 0u);
}

TEST_F(DiffListsTest, ListOfSeveralMastersQueuesNoDownload) {
  Mcb* other = volume_->Create(volume_->root(), u"other.txt", false, 600);
  AnswerPacket(file_->inode_number, {Record(1, 5, 0, 801)});
  AnswerPacket(other->inode_number, {Record(1, 2, 0, 811)});
  DiffListMaster a{kFileId, guid_, 4, file_->inode_number};
  DiffListMaster b{600, {}, 0, other->inode_number};
  std::memcpy(&b.guid, other->record->guid, sizeof(b.guid));
  GetDiffFilesForList(drive(), {a, b}, 1);
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(requests_[0].masterfiles_size(), 2);
  EXPECT_EQ(requests_[0].masterfiles(1).fileuuid(), UuidToStr36(b.guid));
  EXPECT_EQ(requests_[0].cmdhead().groupuuid(), testing::kTestGroupUuid);
  EXPECT_EQ(testing::Chain(drive(), file_->record).size(), 1u);
  EXPECT_EQ(testing::Chain(drive(), other->record).size(), 1u);
  EXPECT_EQ(+other->record->version, 2u);
  EXPECT_TRUE(downloads_.empty());
}

// Several masters in one request: each packet goes to the master it names,
// whatever its place; a master that is now another file fails alone; one
// the answer leaves out is done with, unless the answer held a packet for
// no asked master (then it is asked for again); a refusal fails them all.
TEST_F(DiffListsTest, ManyMastersInOneRequestEachTakeTheirOwnPacket) {
  Mcb* other = volume_->Create(volume_->root(), u"other.txt", false, 600);
  Mcb* moved = volume_->Create(volume_->root(), u"moved.txt", false, 700);
  Mcb* quiet = volume_->Create(volume_->root(), u"quiet.txt", false, 800);
  ASSERT_TRUE(other && moved && quiet);
  AnswerPacket(other->inode_number, {Record(1, 2, 0, 811)});
  AnswerPacket(moved->inode_number, {Record(1, 3, 0, 821)});
  AnswerPacket(file_->inode_number, {Record(1, 5, 0, 801)});
  AnswerPacket(999, {Record(1, 9, 0, 831)});  // not asked for
  auto master = [](Mcb* m, int64_t id) {
    DiffListMaster one{id, {}, 0, m->inode_number};
    std::memcpy(&one.guid, m->record->guid, sizeof(one.guid));
    return one;
  };
  DiffListMaster stale = master(moved, 700);
  stale.guid.Data1 ^= 1;  // the inode holds another file now
  const std::vector<DiffListMaster> masters = {master(file_, kFileId), master(other, 600), stale,
                                               master(quiet, 800)};
  EXPECT_EQ(GetFileDiffsOfMany(drive(), masters, 1),
            (std::vector<ResultCode>{kVeskOk, kVeskOk, kVeskError, kVeskError}));
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(requests_[0].masterfiles_size(), 4);
  EXPECT_EQ(requests_[0].cmdhead().groupuuid(), testing::kTestGroupUuid);
  EXPECT_EQ(requests_[0].masterfiles(1).fileuuid(), UuidToStr36(masters[1].guid));
  EXPECT_EQ(requests_[0].masterfiles(3).inodeno(), static_cast<int32_t>(quiet->inode_number));
  EXPECT_EQ(+file_->record->version, 5u);
  EXPECT_EQ(+other->record->version, 2u);
  EXPECT_EQ(+moved->record->version, 0u);
  EXPECT_EQ(testing::Chain(drive(), moved->record).size(), 0u);
  EXPECT_EQ(downloads_.size(), 2u);  // fetched, as for one asked alone

  packets_.clear();  // a clean answer that leaves the file out
  downloads_.clear();
  EXPECT_EQ(GetFileDiffsOfMany(drive(), {master(quiet, 800)}, 1),
            (std::vector<ResultCode>{kVeskOk}));
  EXPECT_TRUE(downloads_.empty());

  status_ = VESK2_ERROR;
  EXPECT_EQ(GetFileDiffsOfMany(drive(), {master(quiet, 800), master(other, 600)}, 2),
            (std::vector<ResultCode>{kVeskError, kVeskError}));
  EXPECT_EQ(+other->record->version, 2u);
}

// A file's list that comes back for an inode number other than the one
// asked with: the file may have been saved over in between, its identity
// taken over by a new inode. The list is taken for the file asked about
// when that inode still is the file; otherwise the ask fails, so that the
// file is asked for again as it is then, and is never left on its old
// version while the server holds a newer one.
TEST_F(DiffListsTest, AListForAnotherOrAReplacedInodeIsTakenOrAskedForAgain) {
  struct Row {
    const char* what;
    bool names_file_id;       // the packet gives the server file id
    bool stale_inode;         // the packet repeats an inode number not asked with
    bool replaced_meanwhile;  // the file's inode is replaced while the list is on its way
    ResultCode result;
    uint32_t version;  // the file's afterwards
  };
  const Row rows[] = {
      {"file id, another inode number", true, true, false, kVeskOk, 5},
      {"no file id, another inode number", false, true, false, kVeskError, 4},
      {"the inode replaced meanwhile", true, false, true, kVeskError, 4},
  };
  for (const bool batch : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (batch ? ", asked with others" : ", asked alone"));
      Mcb* file = volume_->Create(volume_->root(), u"saved.txt", false, kFileId + 1);
      ASSERT_NE(file, nullptr);
      file->record->version = 4;
      Guid guid;
      std::memcpy(&guid, file->record->guid, sizeof(guid));
      const uint32_t asked_inode = file->inode_number;
      packets_.clear();
      AnswerPacket(row.stale_inode ? asked_inode + 40 : asked_inode, {Record(2, 5, 4, 901)});
      if (row.names_file_id) packets_.back().set_masterfileid(kFileId + 1);
      Mcb* renewed = nullptr;
      if (row.replaced_meanwhile) {
        // vim's save: a new inode is made while the old one still is
        // (under the backup's name), takes the file's server id, GUID and
        // version, and the old one goes.
        before_answer_ = [&] {
          renewed = volume_->Create(volume_->root(), u"saved.new", false, kFileId + 1);
          ASSERT_NE(renewed, nullptr);
          std::memcpy(renewed->record->guid, &guid, sizeof(guid));
          renewed->record->version = 4;
          ASSERT_EQ(InternalDeleteInode(drive(), 0, core::kRootInode, asked_inode), kVeskOk);
          RemoveMcb(drive(), 0, file);
        };
      }
      const ResultCode rc =
          batch ? GetFileDiffsOfMany(drive(), {{kFileId + 1, guid, 4, asked_inode}}, 2)[0]
                : GetFileDiffs(drive(), kFileId + 1, guid, 4, 2, asked_inode);
      before_answer_ = nullptr;
      EXPECT_EQ(rc, row.result);
      Mcb* now = renewed != nullptr ? renewed : file;
      EXPECT_EQ(+now->record->version, row.version);
      if (renewed != nullptr) {
        // Asked again, the renewed inode gets the list.
        packets_.clear();
        AnswerPacket(renewed->inode_number, {Record(2, 5, 4, 901)});
        EXPECT_EQ(GetFileDiffs(drive(), kFileId + 1, guid, 4, 2, +renewed->inode_number), kVeskOk);
        EXPECT_EQ(+renewed->record->version, 5u);
      }
      ASSERT_EQ(InternalDeleteInode(drive(), 0, core::kRootInode, +now->inode_number), kVeskOk);
      RemoveMcb(drive(), 0, now);
    }
  }
}

TEST_F(DiffListsTest, RescanDropsOrphansAndMarkedKeepsTheRest) {
  AnswerPacket(file_->inode_number, {Record(1, 5, 0, 801), Record(2, 6, 5, 802)});
  ASSERT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 1, +file_->inode_number), kVeskOk);
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), file_->record);
  chain[0]->sync_flags |= kSyncDataComplete;
  // A diff inode whose master was deleted, one whose master changed its GUID,
  // one marked for deletion, and one whose master fails to load otherwise.
  Mcb* gone = volume_->Create(volume_->root(), u"gone.txt", false, 700);
  Mcb* changed = volume_->Create(volume_->root(), u"changed.txt", false, 701);
  auto diff_of = [&](Mcb* master) {
    NewInodeFields f;
    core::InodeRecord* d = CreateNamedDiffInode(drive(), &f);
    d->master_inode = master->inode_number;
    std::memcpy(d->master_guid, master->record->guid, 16);
    d->sync_flags |= kSyncDataComplete;
    return d->inode_number;
  };
  const uint32_t orphan1 = diff_of(gone);
  const uint32_t orphan2 = diff_of(changed);
  const uint32_t marked = diff_of(file_);
  const uint32_t unknown = diff_of(file_);
  LoadedCoreInode(drive(), 1, marked).get()->sync_flags |= kSyncMarkedForDeletion;
  LoadedCoreInode(drive(), 1, unknown).get()->master_inode = core::kNoInode;
  LoadedCoreInode(drive(), 1, chain[0]->inode_number).get()->flag_word |= kFlagDataToSend;
  ASSERT_EQ(InternalDeleteInode(drive(), 0, core::kRootInode, +gone->inode_number), kVeskOk);
  RemoveMcb(drive(), 0, gone);
  changed->record->guid[0] ^= 1;
  downloads_.clear();

  RescanDiffFolder(drive());
  EXPECT_EQ(testing::DiffCount(diff_folder_), 3u);
  for (uint32_t inode : {orphan1, orphan2, marked}) {
    EXPECT_EQ(McbOfInode(drive(), 1, inode), nullptr) << inode;
  }
  EXPECT_NE(McbOfInode(drive(), 1, unknown), nullptr);
  // The incomplete delta goes to the downloads; the full copy, accepted and
  // holding data to send, to the uploads.
  EXPECT_EQ(downloads_, std::vector<uint32_t>{+chain[1]->inode_number});
  EXPECT_EQ(uploads_, std::vector<uint32_t>{+chain[0]->inode_number});
}

TEST_F(DiffListsTest, DeletedFileLosesItsThreeDiffs) {
  AnswerPacket(file_->inode_number,
               {Record(1, 5, 0, 801), Record(2, 6, 5, 802), Record(2, 7, 6, 803)});
  ASSERT_EQ(GetFileDiffs(drive(), kFileId, guid_, 4, 1, +file_->inode_number), kVeskOk);
  ASSERT_EQ(testing::DiffCount(diff_folder_), 3u);
  DiffQueue queue;
  // While the file is on the drive, its diffs stay: an item that took the
  // GUID over asks for none of them to go.
  DeleteDiffsOfMaster(drive(), guid_, queue);
  EXPECT_EQ(queue.Pending(), 0u);
  for (core::InodeRecord* d : testing::Chain(drive(), file_->record)) {
    EXPECT_EQ(+d->sync_flags & kSyncMarkedForDeletion, 0u);
  }
  // Deleted: no entry names it any more.
  file_->record->link_count = 0;
  DeleteDiffsOfMaster(drive(), guid_, queue);
  EXPECT_EQ(queue.Pending(), 3u);
  for (core::InodeRecord* d : testing::Chain(drive(), file_->record)) {
    EXPECT_NE(+d->sync_flags & kSyncMarkedForDeletion, 0u);
  }
  ASSERT_TRUE(queue.Start());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing::DiffCount(diff_folder_) != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  queue.Stop();
  EXPECT_EQ(testing::DiffCount(diff_folder_), 0u);
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_EQ(peer_removes_.size(), 3u);
}

TEST_F(DiffListsTest, SingleDeleteSparesAReusedNumber) {
  NewInodeFields f;
  core::InodeRecord* d = CreateNamedDiffInode(drive(), &f);
  ASSERT_NE(d, nullptr);
  Guid stale;
  EXPECT_EQ(VeskCreateGuid(&stale), kVeskOk);
  DeleteOneDiff(drive(), d->inode_number, stale);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 1u);
  Guid own;
  std::memcpy(&own, d->guid, sizeof(own));
  DeleteOneDiff(drive(), d->inode_number, own);
  EXPECT_EQ(testing::DiffCount(diff_folder_), 0u);
}

}  // namespace
}  // namespace vesk::client
