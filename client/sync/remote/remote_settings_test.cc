/*
 * Tests the remote-settings notices on a volume whose work queue the test runs by hand: each
 * notice posts work items, RunDue runs what is due now, and RunAfter moves the fake clock so
 * delayed retries come due. Fakes installed through SetFileDiffsRequest, SetFileDiffsBatchRequest
 * and the queue hooks record what the code asks for instead of sending it, and a scripted server
 * answers the access-list command. The cases cover flag changes per container, the access list,
 * version requests with their retry bound and batching, net speed, drive label, read-only, and the
 * media-extension test.
 */
#include "client/sync/remote/remote_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/common/server_flags.h"
#include "client/sync/queue/mem_queue_thread.h"
#include "client/sync/remote/remote_test_support.h"
#include "client/volume/drive_context.h"
#include "platform/drive_shell.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

using testing::kTestGroupId;
using testing::kTestGroupUuid;
using testing::MakeReply;
using testing::RemoteTest;
using testing::ScriptedServer;

constexpr int32_t kGroup = static_cast<int32_t>(kTestGroupId);

class RemoteSettingsTest : public RemoteTest {
 protected:
  // Both request hooks are process-wide and the fakes capture this test's locals by reference, so
  // they are reset before those locals go away.
  void TearDown() override {
    SetFileDiffsRequest(nullptr);
    SetFileDiffsBatchRequest(nullptr);
    RemoteTest::TearDown();
  }
  MsgSetVeskFlagsArgs Flags(int64_t file_id, int32_t flags, int32_t clear, int32_t diff_file) {
    MsgSetVeskFlagsArgs args;
    args.head = Head(file_id);
    args.vesk_flags = flags;
    args.clear_flag = clear;
    args.diff_file = diff_file;
    return args;
  }
  // Unlike Flags, the head here carries a file uuid.
  MsgSetVersionArgs Version(int64_t file_id, int32_t version) {
    MsgSetVersionArgs args;
    args.head = Head(file_id, "0a0b0c0d-0000-4000-8000-000000000002");
    args.version = version;
    return args;
  }
};

TEST_F(RemoteSettingsTest, FlagsChangeInTheContainerTheMessageNames) {
  Mcb* file = v().Create(folder_, u"f.txt", false, 601);
  Mcb* diff =
      v().Create(v().DiffFolder(), u"f.diff", false, 601, 0, 1);  // same id, other container
  ASSERT_TRUE(file && diff);
  diff->record->server_flags = kServerReadOnly;
  std::vector<std::tuple<int32_t, uint32_t, bool>> transfers;
  // The hook records each queued transfer instead of starting it; the inode number is copied while
  // the record pointer is valid.
  v().SetHooks([&](QueueHooks* hooks) {
    hooks->queue_transfer = [&](int32_t d, core::InodeRecord* r, bool download) {
      const uint32_t inode = r->inode_number;
      transfers.emplace_back(d, inode, download);
    };
  });

  // With clear 0 and diff_file 0 the bit is set on the main-container file only; the diff file
  // with the same id 601 keeps its kServerReadOnly.
  OnMsgSetVeskFlags(Flags(601, kServerFirstBlockSynced, 0, 0));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(file->record->server_flags & kServerFirstBlockSynced, kServerFirstBlockSynced);
  EXPECT_EQ(uint32_t{diff->record->server_flags}, kServerReadOnly);
  // Clear 1 removes the bit again, and neither change to the main file queues a transfer.
  OnMsgSetVeskFlags(Flags(601, kServerFirstBlockSynced, 1, 0));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(file->record->server_flags & kServerFirstBlockSynced, 0u);
  EXPECT_TRUE(transfers.empty());

  // The diff file's data is complete on the server: it is fetched.
  OnMsgSetVeskFlags(Flags(601, kServerReadOnly, 1, 1));
  // Diff_file 1 addresses the diff container: clearing its read-only flag leaves its flags at 0
  // and queues exactly one download of the diff's inode.
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(uint32_t{diff->record->server_flags}, 0u);
  EXPECT_EQ(
      transfers,
      (std::vector<std::tuple<int32_t, uint32_t, bool>>{{drive(), diff->inode_number, true}}));
}

// Two notices, but only one GetAcl reaches the server, because the notice for group 12345 finds no
// drive and is dropped.
TEST_F(RemoteSettingsTest, AnAccessChangeAsksOnceAndAppliesEachEntry) {
  Mcb* a = v().Create(folder_, u"a", false, 601);
  Mcb* b = v().Create(folder_, u"b", false, 602);
  ASSERT_TRUE(a && b);
  server_.SetScript([&](const ScriptedServer::Request& r) -> std::optional<std::string> {
    if (r.code != CMD_GetAcl) return server_.Accept(r);
    return MakeReply<VeskRetGetAcl>(r.code, VESK2_SUCCESS, 0, [](VeskRetGetAcl* reply) {
      for (auto [id, access] : {std::pair<int64_t, int32_t>{601, 3}, {602, 5}, {999, 7}}) {
        VeskAce* ace = reply->add_veskaces();
        ace->set_fileid(id);
        ace->set_access(access);
      }
    });
  });
  OnMsgSetAcl(kGroup, kTestGroupUuid);
  OnMsgSetAcl(12345, kTestGroupUuid);  // no such drive
  // Draining the memory queue sends the command and turns each of the three answer entries into a
  // work item.
  v().Drain(MemQueueDrain);
  EXPECT_EQ(server_.codes(), (std::vector<int32_t>{CMD_GetAcl}));
  // All three entries run, including 999, which has no file and so sets nothing and raises no
  // shell notice; only a and b get their access word and an update notice.
  EXPECT_EQ(RunDue(), 3);
  EXPECT_EQ(uint32_t{a->record->acl_word}, 3u);
  EXPECT_EQ(uint32_t{b->record->acl_word}, 5u);
  const auto seen = notices_.Notices();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, platform::kShcneUpdateItem);
  EXPECT_EQ(seen[0].path1, u"J:\\d\\a");
  EXPECT_EQ(seen[1].path1, u"J:\\d\\b");
}

TEST_F(RemoteSettingsTest, ANewerVersionIsAskedForAndRetriedWithinABound) {
  Mcb* file = v().Create(folder_, u"v.doc", false, 601);
  ASSERT_NE(file, nullptr);
  file->record->version = 4;
  std::vector<std::tuple<int64_t, int32_t, int32_t, uint32_t>> asked;
  ResultCode answer = kVeskOk;
  SetFileDiffsRequest(
      [&](int32_t, int64_t id, const Guid&, int32_t local, int32_t type, uint32_t inode) {
        asked.emplace_back(id, local, type, inode);
        return answer;
      });
  // With local version 4, versions 4 and 3 are not newer: both items run and ask nothing.
  OnMsgSetVersion(Version(601, 4));  // not newer
  OnMsgSetVersion(Version(601, 3));  // older
  EXPECT_EQ(RunDue(), 2);
  EXPECT_TRUE(asked.empty());

  // Version 5 asks once with the local version 4, as a full request because the file has no diff
  // content.
  OnMsgSetVersion(Version(601, 5));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(asked, (std::vector<std::tuple<int64_t, int32_t, int32_t, uint32_t>>{
                       {601, 4, kDiffRequestFull, file->inode_number}}));

  asked.clear();
  answer = kVeskError;
  // With a failing answer the first run asks and reschedules itself: nothing more is due until the
  // retry delay passes, and advancing by that delay until nothing runs gives exactly
  // kRemoteVersionAttempts asks (30) in all.
  OnMsgSetVersion(Version(601, 6));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(RunDue(), 0);  // waits its retry delay
  while (RunAfter(kRemoteVersionRetryMs) == 1) {
  }
  EXPECT_EQ(asked.size(), kRemoteVersionAttempts);
}

// A tree merge may make the file only after the notice came, from an answer
// read before the newer version existed: the notice waits for the file, and
// gives up within the bound when it never comes.
TEST_F(RemoteSettingsTest, ANewerVersionOfAFileNotMadeYetIsAskedForOnceItIsMade) {
  int refreshes = 0;
  v().SetHooks([&refreshes](QueueHooks* hooks) {
    // The remote hooks are set again together with a counter of tree refreshes.
    AddRemoteQueueHooks(hooks);
    hooks->request_tree_refresh = [&refreshes](int32_t, uint32_t) { ++refreshes; };
  });
  std::vector<std::tuple<int64_t, int32_t, int32_t, uint32_t>> asked;
  SetFileDiffsRequest(
      [&](int32_t, int64_t id, const Guid&, int32_t local, int32_t type, uint32_t inode) {
        asked.emplace_back(id, local, type, inode);
        return kVeskOk;
      });
  // Neither 701 nor 702 has a file yet: both items run and wait, asking nothing.
  OnMsgSetVersion(Version(701, 2));
  OnMsgSetVersion(Version(702, 1));  // a file that never comes
  EXPECT_EQ(RunDue(), 2);
  EXPECT_TRUE(asked.empty());

  Mcb* late = v().Create(folder_, u"late.txt", false, 701);
  ASSERT_NE(late, nullptr);
  ASSERT_EQ(uint32_t{late->record->version}, 0u);
  // Once 701 exists, its retry asks with the new file's local version 0; 702 still finds nothing,
  // so both items run.
  EXPECT_EQ(RunAfter(kRemoteVersionRetryMs), 2);
  EXPECT_EQ(asked, (std::vector<std::tuple<int64_t, int32_t, int32_t, uint32_t>>{
                       {701, 0, kDiffRequestFull, late->inode_number}}));

  // The notice of the missing file has run twice; it runs up to the bound.
  uint32_t runs = 2;
  EXPECT_EQ(refreshes, 0);
  while (RunAfter(kRemoteVersionRetryMs) == 1) ++runs;
  EXPECT_EQ(runs, kRemoteVersionAttempts);
  EXPECT_EQ(asked.size(), 1u);
  // Only after the last of 30 runs does the missing file's notice give up, and it asks for one
  // tree refresh.
  EXPECT_EQ(refreshes, 1) << "given up, the version is left to a refresh, which must be asked";
}

// The notices due together are asked for in one request per request type;
// each is then done with, or retried, on its own result.
TEST_F(RemoteSettingsTest, DueVersionNoticesAreAskedForTogetherAndEachFinishesOnItsOwnResult) {
  Mcb* a = v().Create(folder_, u"a.doc", false, 601);
  Mcb* b = v().Create(folder_, u"b.doc", false, 602);
  Mcb* c = v().Create(folder_, u"c.doc", false, 603);
  ASSERT_TRUE(a && b && c);
  a->record->version = 4;
  c->record->version = 2;
  // A nonzero diff_inode makes 603's request kDiffRequestAfterVersion instead of a full one.
  c->record->diff_inode = 77;                         // has content: only what came after
  using Ask = std::tuple<int64_t, int32_t, int32_t>;  // file, local version, type
  std::vector<Ask> alone;
  std::vector<std::vector<Ask>> together;
  // The batch answer is taken in file order: 601 succeeds, 602 fails.
  std::vector<ResultCode> answers = {kVeskOk, kVeskError};
  SetFileDiffsRequest([&](int32_t, int64_t id, const Guid&, int32_t local, int32_t type, uint32_t) {
    alone.emplace_back(id, local, type);
    return kVeskOk;
  });
  SetFileDiffsBatchRequest([&](int32_t d, int32_t type, const std::vector<VersionWanted>& files) {
    EXPECT_EQ(d, drive());
    std::vector<Ask> asked;
    for (const VersionWanted& f : files) asked.emplace_back(f.file_id, f.local_version, type);
    together.push_back(asked);
    return answers;
  });
  OnMsgSetVersion(Version(601, 5));
  OnMsgSetVersion(Version(602, 1));
  // The second notice for 601 joins the same entry: the batch holds 601 once, with local version
  // 4.
  OnMsgSetVersion(Version(601, 6));  // the same file: one answer serves both
  OnMsgSetVersion(Version(603, 3));
  OnMsgSetVersion(Version(604, 1));  // no such file yet: waits for it
  OnMsgSetVersion(Version(602, 0));  // not newer
  // One item runs and takes the other due notices of the drive with it; 604 waits for its file and
  // 602 with version 0 is dropped as not newer.
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(
      together,
      (std::vector<std::vector<Ask>>{{{601, 4, kDiffRequestFull}, {602, 0, kDiffRequestFull}}}));
  // 603 is the only due file of its request type, so it goes through the single request, not a
  // batch of one.
  EXPECT_EQ(alone, (std::vector<Ask>{{603, 2, kDiffRequestAfterVersion}}));

  // 602 failed and 604 has no file: both wait their retry delay; 602 then
  // goes alone.
  alone.clear();
  // The retry of 602 and the wait of 604 both come due; 602, alone in its type again, uses the
  // single request and no second batch is sent.
  EXPECT_EQ(RunAfter(kRemoteVersionRetryMs), 2);
  EXPECT_EQ(alone, (std::vector<Ask>{{602, 0, kDiffRequestFull}}));
  EXPECT_EQ(together.size(), 1u);
}

// kFastNetSpeed (66) turns on-demand access off on every drive; 65 turns it on on every drive.
TEST_F(RemoteSettingsTest, NetSpeedSetsFetchingOnEveryDrive) {
  OnCmdTellNetSpeed(kFastNetSpeed);
  for (int32_t d = 0; d < kDriveCount; ++d) EXPECT_EQ(GetDriveContext(d)->AccessOnDemand, 0u);
  OnCmdTellNetSpeed(kFastNetSpeed - 1);
  for (int32_t d = 0; d < kDriveCount; ++d) EXPECT_EQ(GetDriveContext(d)->AccessOnDemand, 1u);
}

TEST_F(RemoteSettingsTest, LabelAndReadOnlyGoToTheGroupsDrive) {
  // The recorder captures label changes; it is detached before the checks so nothing later reaches
  // it.
  platform::DriveShellRecorder shell;
  platform::SetDriveShell(&shell);
  const std::u16string name = u"Forty units of a group name, abcdefghijk";
  ASSERT_EQ(name.size(), 40u);
  OnCmdSetDriveLabel(kGroup, name);
  OnCmdSetDriveLabel(12345, u"nobody");
  platform::SetDriveShell(nullptr);
  EXPECT_EQ(v().context()->GroupName(), name);
  // The 40-unit name is kept whole (under kMaxGroupNameUnits, 63), but the label is cut to its
  // first 31 units; group 12345 sets no label at all.
  EXPECT_EQ(shell.Labels(), (std::vector<std::u16string>{u"j:\\|" + name.substr(0, 31)}));

  OnCmdSetGroupReadonly(kGroup, 1);
  EXPECT_EQ(v().context()->ReadOnly, 1);
  OnCmdSetGroupReadonly(kGroup, 0);
  EXPECT_EQ(v().context()->ReadOnly, 0);
}

TEST(IsMediaFileTest, ExtensionAfterTheLastPoint) {
  // Only the text after the last point counts: "a.mp3.txt" ends in txt, "mp3" has no point,
  // "trailing." has an empty extension, and ".wav" still counts with nothing before the point.
  const std::pair<std::u16string, bool> cases[] = {
      {u"film.MKV", true},   {u"song.mp3", true}, {u"a.Mp4", true},
      {u"a.mp3.txt", false}, {u"mp3", false},     {u"trailing.", false},
      {u".wav", true},       {u"x.3gpp", true},   {u"x.mpeg2", false},
  };
  for (const auto& [name, media] : cases) {
    // The name is narrowed unit by unit only for the failure message, which works for these ASCII
    // names.
    EXPECT_EQ(IsMediaFile(name), media) << std::string(name.begin(), name.end());
  }
}

}  // namespace
}  // namespace vesk::client
