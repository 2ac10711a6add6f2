#include "client/sync/diff/conflict_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_apply.h"
#include "client/sync/diff/diff_inode_names.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/queue/queue_processor.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

using testing::ScriptedServer;

constexpr uint64_t kFileId = 77;
constexpr int32_t kServerVersion = 5;
// 5 March 2026, 14:07:09.045 UTC.
constexpr uint64_t kStampTime = platform::kFileTimeUnixEpoch +
                                1772719629ULL * platform::kFileTimeTicksPerSecond + 45 * 10000ULL;

class ConflictCopyTest : public testing::DiffVolumeTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_.SetFileTime(kStampTime);
    DiffVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    volume_->SetHooks([this](QueueHooks* hooks) {
      hooks->queue_transfer = [this](int32_t, core::InodeRecord* diff, bool download) {
        if (download) downloads_.push_back(+diff->inode_number);
      };
    });
    server_.SetScript([this](const ScriptedServer::Request& r) -> std::optional<std::string> {
      if (r.code != CMD_GetDiffFiles) return server_.Accept(r);
      return AnswerDiffList(r);
    });
    file_ = volume_->Create(volume_->root(), u"report.docx", false, kFileId);
    ASSERT_NE(file_, nullptr);
    std::memcpy(&old_guid_, file_->record->guid, sizeof(old_guid_));
    // Version 1 is on the server; the local edit of version 2 is not yet.
    v1_ = testing::RandomBytes(400 * 1024, 41);
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 0, v1_));
    file_->record->version = 1;
    ASSERT_EQ(testing::BuildLocked(drive(), file_), kVeskOk);
    testing::Chain(drive(), file_->record)[0]->sync_flags &=
        ~(kSyncNotOnServer | kSyncCreateQueued);  // accepted
    mine_ = v1_;
    mine_[5000] ^= 0x5A;
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 5000, {mine_[5000]}));
    file_->record->version = 2;
    ASSERT_EQ(testing::BuildLocked(drive(), file_), kVeskOk);
    local_delta_ = testing::Chain(drive(), file_->record)[1]->inode_number;
  }
  void TearDown() override {
    DiffVolumeTest::TearDown();
    unsetenv("TZ");
    tzset();
  }

  // The server's list: one full copy of version kServerVersion.
  std::optional<std::string> AnswerDiffList(const ScriptedServer::Request& r) {
    VeskCmdGetDiffFiles request;
    EXPECT_EQ(ParseMessage(r.bytes.data(), r.bytes.size(), &request), kVeskOk);
    list_requests_.push_back(request);
    return testing::MakeReply<VeskRetGetDiffFiles>(
        r.code, VESK2_SUCCESS, 0, [&](VeskRetGetDiffFiles* reply) {
          VeskDiffFilePacket* packet = reply->add_files();
          packet->set_masterinodeno(request.masterfiles(0).inodeno());
          VeskFile* f = packet->add_difffiles();
          Guid guid;
          EXPECT_EQ(VeskCreateGuid(&guid), kVeskOk);
          f->set_uuid(UuidToStr32(guid));
          f->set_id(9100);
          f->set_size(500 * 1024);
          f->set_version(kServerVersion);
          f->set_difftype(1);
        });
  }
  Mcb* Named(std::u16string_view name) {
    for (Mcb* k = volume_->root()->first_child; k != nullptr; k = k->next_sibling) {
      if (k->name == name) return k;
    }
    return nullptr;
  }
  bool Queued(const core::InodeRecord* r, int32_t code) {
    bool found = false;
    EXPECT_EQ(volume_->store().FindQueuedCommand(testing::Guid32Of(r), code, &found), kVeskOk);
    return found;
  }

  // After the collision: the copy keeps the local content under a new
  // identity and goes to the server; the former name has the server's.
  void ExpectCollisionHandled() {
    Mcb* copy = Named(u"report-0305-14.07.09.045.docx");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy, file_);
    const core::InodeRecord* c = copy->record;
    EXPECT_EQ(testing::ReadAll(drive(), 0, +copy->inode_number), mine_);
    EXPECT_NE(std::memcmp(c->guid, &old_guid_, sizeof(old_guid_)), 0);
    EXPECT_EQ(+c->file_id, 0u);
    EXPECT_EQ(+c->sync_flags & (kSyncNeverSent | kSyncCreateQueued),
              kSyncNotOnServer | kSyncCreateQueued);  // create queued, not local-only
    EXPECT_TRUE(Queued(c, CMD_CreateFile));
    std::vector<core::InodeRecord*> copy_chain = testing::Chain(drive(), c);
    ASSERT_EQ(copy_chain.size(), 1u);
    EXPECT_EQ(+copy_chain[0]->diff_type, kDiffFull);
    EXPECT_TRUE(Queued(copy_chain[0], CMD_CreateDiffFile));

    Mcb* entry = Named(u"report.docx");
    ASSERT_NE(entry, nullptr);
    const core::InodeRecord* f = entry->record;
    EXPECT_EQ(+f->file_id, kFileId);
    EXPECT_EQ(std::memcmp(f->guid, &old_guid_, sizeof(old_guid_)), 0);
    EXPECT_EQ(+f->sync_flags & kSyncNeverSent, 0u);
    EXPECT_EQ(+f->version, static_cast<uint32_t>(kServerVersion));
    ASSERT_EQ(list_requests_.size(), 1u);
    EXPECT_EQ(list_requests_[0].type(), 2);
    EXPECT_EQ(list_requests_[0].masterfiles(0).inodeno(),
              static_cast<int32_t>(entry->inode_number));
    EXPECT_EQ(list_requests_[0].masterfiles(0).version(), 0);
    std::vector<core::InodeRecord*> chain = testing::Chain(drive(), f);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(+f->diff_inode, +chain[0]->inode_number);
    EXPECT_EQ(downloads_, std::vector<uint32_t>{+chain[0]->inode_number});
  }

  // Sends what the queue holds; then the server, which took `copy`'s create
  // and its first diff, must hold it at the version the copy holds. The
  // server keeps a create's version as the new item's and gives a diff the
  // greater of its own version and the item's plus one, refusing one whose
  // base is older than the item. A copy behind the server would take its
  // own upload for a newer version at the next tree refresh and fetch it.
  void ExpectServerAgreesOnVersion(const core::InodeRecord* copy) {
    std::vector<core::InodeRecord*> chain = testing::Chain(drive(), copy);
    ASSERT_EQ(chain.size(), 1u);
    const std::string copy_uuid = testing::Guid32Of(copy);
    const std::string diff_uuid = testing::Guid32Of(chain[0]);
    server_.Clear();
    clock_.Advance(kCreateFileDelayMs + 1000);
    volume_->Drain(QueueProcessorPass);
    std::optional<VeskCmdCreateFile> created;
    std::optional<VeskCmdCreateDiffFile> diff;
    for (const ScriptedServer::Request& r : server_.requests()) {
      if (r.code == CMD_CreateFile && r.head->fileuuid() == copy_uuid) {
        created.emplace();
        EXPECT_EQ(ParseMessage(r.bytes.data(), r.bytes.size(), &*created), kVeskOk);
      } else if (r.code == CMD_CreateDiffFile && r.head->fileuuid() == diff_uuid) {
        diff.emplace();
        EXPECT_EQ(ParseMessage(r.bytes.data(), r.bytes.size(), &*diff), kVeskOk);
      }
    }
    ASSERT_TRUE(created.has_value()) << "the copy's create was not sent";
    ASSERT_TRUE(diff.has_value()) << "the copy's first diff was not sent";
    EXPECT_NE(+copy->file_id, 0u) << "the create's answer did not reach the copy";
    EXPECT_LE(created->version(), diff->orgver()) << "the server would refuse the first diff";
    EXPECT_EQ(std::max(diff->version(), created->version() + 1),
              static_cast<int32_t>(+copy->version));
  }

  testing::FakeDrive drive_calls_;
  Mcb* file_ = nullptr;
  Guid old_guid_{};
  std::vector<uint8_t> v1_;
  std::vector<uint8_t> mine_;
  uint32_t local_delta_ = 0;
  std::vector<VeskCmdGetDiffFiles> list_requests_;
  std::vector<uint32_t> downloads_;
};

// The server refused the local delta (status 8).
TEST_F(ConflictCopyTest, RefusedDiffLeavesACopyAndTheServersEntry) {
  ASSERT_EQ(ProcessCollision(drive(), local_delta_, kServerVersion), kVeskOk);
  ExpectCollisionHandled();
  // A second refusal of the same delta finds it no longer the file's.
  EXPECT_EQ(ProcessCollision(drive(), local_delta_, kServerVersion), kVeskError);
  EXPECT_EQ(list_requests_.size(), 1u);
  ExpectServerAgreesOnVersion(file_->record);
  EXPECT_EQ(testing::ReadAll(drive(), 0, +file_->inode_number), mine_);
}

// A delta arrives while the newest local diff is still unaccepted.
TEST_F(ConflictCopyTest, DeltaOverAnUnacceptedLocalDiffCollides) {
  NewInodeFields fields;
  fields.version = kServerVersion;
  fields.base_version = 1;
  fields.diff_type = kDiffDelta;
  fields.file_id = 9200;
  core::InodeRecord* received = CreateNamedDiffInode(drive(), &fields);
  ASSERT_NE(received, nullptr);
  received->master_inode = file_->inode_number;
  std::memcpy(received->master_guid, &old_guid_, sizeof(old_guid_));
  received->sync_flags |= kSyncDataComplete;
  LinkDiffIntoChain(drive(), file_->record, received);
  uint32_t version = 0;
  uint32_t kind = 0;
  EXPECT_EQ(ApplyRemoteDiffChain(drive(), received, &version, &kind, false), kVeskError);
  ExpectCollisionHandled();
  EXPECT_TRUE(drive_calls_.deletes().empty());
}

// Whether a file the server has holds content it has not got, by where that
// content is on its way.
TEST_F(ConflictCopyTest, UnsentContentIsFoundWhereverItWaits) {
  core::InodeRecord* f = file_->record;
  core::InodeRecord* delta = testing::Chain(drive(), f)[1];
  testing::Chain(drive(), f)[0]->flag_word &= ~kFlagDataToSend;  // version 1 went up
  EXPECT_TRUE(HasUnsentContent(drive(), *f));  // the local delta, not uploaded yet
  delta->flag_word &= ~kFlagDataToSend;        // uploaded
  EXPECT_FALSE(HasUnsentContent(drive(), *f));
  f->sync_flags |= kSyncDiffWanted;  // closed again, no diff built yet
  EXPECT_TRUE(HasUnsentContent(drive(), *f));
  f->sync_flags &= ~kSyncDiffWanted;
  f->flag_word |= kFlagDataToSend;  // written, still open
  EXPECT_TRUE(HasUnsentContent(drive(), *f));
  f->flag_word &= ~kFlagDataToSend;

  bool kept = true;
  ASSERT_EQ(KeepAsNewFile(drive(), file_->inode_number, &kept), kVeskOk);
  EXPECT_FALSE(kept);  // nothing unsent: left as it is
  EXPECT_EQ(std::memcmp(f->guid, &old_guid_, sizeof(old_guid_)), 0);
  EXPECT_EQ(+f->file_id, kFileId);
}

// The local base copy a delta is built against carries the diff copy's
// data-to-send mark but is never sent: it is not in the chain, and a file
// whose chain went up holds nothing unsent, version after version.
TEST_F(ConflictCopyTest, TheLocalBaseCopyIsNeverUnsentContent) {
  core::InodeRecord* f = file_->record;
  for (uint32_t version = 3; version <= 4; ++version) {
    if (version == 4) {
      mine_[9000] ^= 0x33;
      ASSERT_TRUE(testing::WriteAt(drive(), 0, +file_->inode_number, 9000, {mine_[9000]}));
      f->version = version;
      ASSERT_EQ(testing::BuildLocked(drive(), file_), kVeskOk);
    }
    LoadedCoreInode base(drive(), kDiffContainer, f->diff_inode);
    ASSERT_NE(base.get(), nullptr);
    EXPECT_EQ(+base.get()->diff_type, kDiffLocalBase);
    EXPECT_NE(+base.get()->flag_word & kFlagDataToSend, 0u);
    EXPECT_TRUE(HasUnsentContent(drive(), *f));  // the newest delta
    for (core::InodeRecord* d : testing::Chain(drive(), f)) {
      EXPECT_NE(+d->diff_type, kDiffLocalBase);
      d->flag_word &= ~kFlagDataToSend;  // uploaded
    }
    EXPECT_FALSE(HasUnsentContent(drive(), *f));
  }
}

// The server's item went while the local delta waited: the file keeps its
// name and content and goes to the server as a new file.
TEST_F(ConflictCopyTest, AFileWithUnsentContentIsKeptAsANewFile) {
  bool kept = false;
  ASSERT_EQ(KeepAsNewFile(drive(), file_->inode_number, &kept), kVeskOk);
  EXPECT_TRUE(kept);
  EXPECT_EQ(Named(u"report.docx"), file_);
  const core::InodeRecord* c = file_->record;
  EXPECT_EQ(testing::ReadAll(drive(), 0, +file_->inode_number), mine_);
  EXPECT_NE(std::memcmp(c->guid, &old_guid_, sizeof(old_guid_)), 0);
  EXPECT_EQ(+c->file_id, 0u);
  EXPECT_EQ(+c->sync_flags & (kSyncNeverSent | kSyncCreateQueued),
            kSyncNotOnServer | kSyncCreateQueued);  // create queued, not local-only
  EXPECT_TRUE(Queued(c, CMD_CreateFile));
  std::vector<core::InodeRecord*> chain = testing::Chain(drive(), c);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(+chain[0]->diff_type, kDiffFull);
  EXPECT_TRUE(Queued(chain[0], CMD_CreateDiffFile));
  EXPECT_FALSE(HasUnsentContent(drive(), *c));  // no server id: nothing of the server's to hold
  ExpectServerAgreesOnVersion(c);
}

}  // namespace
}  // namespace vesk::client
