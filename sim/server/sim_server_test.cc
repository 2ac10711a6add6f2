// The simulated server in process, one table of requests in order: each row
// sends one request and checks the status, the reply and what the group's
// other clients received.
#include "sim/server/sim_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::sim {
namespace {

// Stands in for a link. It keeps every push with its channel and the code read from its head, and
// notes a Drop so a test can see the older link of the same client end. A message whose head
// cannot be read is kept under CMD_Status, the value code starts with.
class RecordingSink : public PushSink {
 public:
  void Push(uint8_t channel, std::string message) override {
    VeskCmdCode code = CMD_Status;
    (void)ReadCmdCode(message.data(), message.size(), &code);
    pushes.push_back({channel, static_cast<int>(code), std::move(message)});
  }
  void Drop() override { dropped = true; }
  // Returns the codes in push order and empties the record, so each check sees only what was
  // pushed since the last take.
  std::vector<int> TakeCodes() {
    std::vector<int> codes;
    for (const auto& p : pushes) codes.push_back(p.code);
    pushes.clear();
    return codes;
  }

  struct Pushed {
    uint8_t channel;
    int code;
    std::string message;
  };
  std::vector<Pushed> pushes;
  bool dropped = false;
};

// What the rows share: the ids the server gave.
struct Ids {
  int64_t group = 0;
  int64_t root = 0;
  int64_t dir = 0;
  int64_t file = 0;
  int64_t diff = 0;
  // pc2's client id, read from its user info push.
  int64_t other_client = 0;
};

// Fixed GUIDs: sending the same one again names the same item, and the repeated create row relies
// on that.
constexpr char kDirUuid[] = "d0000000000000000000000000000001";
constexpr char kFileUuid[] = "f0000000000000000000000000000001";
constexpr char kDiffUuid[] = "e0000000000000000000000000000001";

// Leaves the file id and uuid unset when they are given as 0 or an empty string, so commands that
// name no file carry neither.
template <typename M>
void Head(M* m, VeskCmdCode code, const Ids& ids, int64_t file_id = 0, const char* uuid = "") {
  m->mutable_cmdhead()->set_cmdtype(code);
  m->mutable_cmdhead()->set_msgtype(MSG_TYPE_Rpc);
  m->mutable_cmdhead()->set_groupid(static_cast<int32_t>(ids.group));
  if (file_id != 0) m->mutable_cmdhead()->set_fileid(file_id);
  if (*uuid != '\0') m->mutable_cmdhead()->set_fileuuid(uuid);
}

// The server echoes the inode number 7 back in the create reply, as the first row checks. The rows
// pass 0x10 as attributes for a folder and 0x20 for a file.
std::string Create(const Ids& ids, const char* uuid, const std::string& name, int64_t parent,
                   int attributes) {
  VeskCmdCreateFile m;
  Head(&m, CMD_CreateFile, ids, 0, uuid);
  m.set_filename(name);
  m.set_parentid(parent);
  m.set_fsflags(attributes);
  m.set_inodeno(7);
  return m.SerializeAsString();
}

std::string Rename(const Ids& ids, int64_t file, const std::string& name, int64_t parent) {
  VeskCmdRenameFile m;
  Head(&m, CMD_RenameFile, ids, file);
  m.set_newname(name);
  m.set_parentid(parent);
  return m.SerializeAsString();
}

std::string Lock(const Ids& ids, int64_t file, int lock) {
  VeskCmdFileLock m;
  Head(&m, CMD_FileLock, ids, file);
  m.set_lock(lock);
  return m.SerializeAsString();
}

// Every diff file made here is version 1 of the file in ids, based on org_version, in container 1
// and of diff type 1, under kDiffUuid unless the caller replaces the uuid.
std::string DiffCreate(const Ids& ids, int64_t size, int org_version) {
  VeskCmdCreateDiffFile m;
  Head(&m, CMD_CreateDiffFile, ids, 0, kDiffUuid);
  m.mutable_cmdhead()->set_containerid(1);
  m.set_masterfileid(ids.file);
  m.set_filesize(size);
  m.set_difftype(1);
  m.set_version(1);
  m.set_orgver(org_version);
  return m.SerializeAsString();
}

// A piece sent to the server by its maker (toserver 1), filled with 'p', under the diff id in ids.
// The pulled-file tests send toserver 0 for answers to the server's own asks.
std::string Post(const Ids& ids, int64_t offset, size_t length) {
  VeskMsgPeerPostData m;
  Head(&m, MSG_PeerPostData, ids, ids.diff);
  m.set_offset(offset);
  m.set_data(std::string(length, 'p'));
  m.set_toserver(1);
  return m.SerializeAsString();
}

// One step of the request table; each row runs against the ids that earlier rows stored through
// check.
struct Row {
  const char* what;
  std::function<std::string(const Ids&)> request;
  int status;
  std::vector<int> others_get;  // codes pushed to the group's other client
  // Codes pushed back to the sending client itself.
  std::vector<int> sender_gets = {};
  // Reads the reply and may store ids for later rows.
  std::function<void(const std::string& reply, Ids*)> check = nullptr;
  // Piece posts go on kLinkData3, every other request on this default.
  uint8_t channel = kLinkControl1;
};

// Reads the status of any reply by parsing it as VeskRetStatus; parsing partially keeps a reply
// whose other fields don't fit from failing.
int StatusOf(const std::string& reply) {
  VeskRetStatus status;
  EXPECT_TRUE(status.ParsePartialFromString(reply));
  return status.status().status();
}

class SimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so each test has its own folder and its own fresh
    // server.db holding only the demo seed.
    char pattern[] = "/tmp/vesk-simserver-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    server_ = std::make_unique<SimServer>(dir_);
  }
  void TearDown() override {
    // The server goes first so its database is closed before the folder is removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Always a first link, not a reconnect; a refused link fails the test and returns session 0.
  int64_t Attach(const std::string& user, const std::string& client, RecordingSink* sink) {
    int64_t session = 0;
    EXPECT_EQ(server_->Attach(user, client, false, sink, &session), kVeskOk);
    return session;
  }

  std::string dir_;
  std::unique_ptr<SimServer> server_;
};

TEST_F(SimServerTest, LinkUpPushesUserInfoThenMountPerMembership) {
  ASSERT_EQ(server_->Control("add-user bob"), "ok");
  // The new group sits on drive T with demo and bob as members, bob read only; bob has no other
  // group, so his link gets exactly two pushes.
  ASSERT_EQ(server_->Control("add-group team T demo,bob:ro share:4"), "ok");
  RecordingSink sink;
  Attach("bob", "pc", &sink);
  ASSERT_EQ(sink.pushes.size(), 2u);
  VeskCmdUserInfo info;
  // The user information comes first, then the mount.
  ASSERT_TRUE(info.ParseFromString(sink.pushes[0].message));
  EXPECT_EQ(info.cmdhead().cmdtype(), CMD_UserInfo);
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(sink.pushes[1].message));
  EXPECT_EQ(mount.driveno(), 'T' - 'A');
  EXPECT_EQ(mount.readonly(), 1);
  EXPECT_EQ(mount.groupname(), "team");

  // Ids stay with the user's client name across links.
  RecordingSink again;
  // The same client name links again without reconnect: it gets the same client id and uuid, and
  // the earlier sink is dropped.
  Attach("bob", "pc", &again);
  VeskCmdUserInfo info2;
  ASSERT_TRUE(info2.ParseFromString(again.pushes[0].message));
  EXPECT_EQ(info2.clientid(), info.clientid());
  EXPECT_EQ(info2.clientuuid(), info.clientuuid());
  EXPECT_TRUE(sink.dropped) << "the older link of the same client ends";

  // A reconnect gets a tree refresh per drive and nothing else.
  RecordingSink relinked;
  int64_t session = 0;
  // As a reconnect, the client, whose drive is still mounted, gets only a refresh of its one
  // drive.
  ASSERT_EQ(server_->Attach("bob", "pc", true, &relinked, &session), kVeskOk);
  EXPECT_EQ(relinked.TakeCodes(), std::vector<int>{CMD_RequireUpdateLocalDirTree});

  RecordingSink nobody;
  // An unknown user and a client name with a path in it are both refused before any session is
  // made.
  EXPECT_EQ(server_->Attach("mallory", "pc", false, &nobody, &session), kVeskUserOrPasswordError);
  EXPECT_EQ(server_->Attach("demo", "../pc", false, &nobody, &session), kVeskError);
}

TEST_F(SimServerTest, RequestTable) {
  RecordingSink sender_sink;
  RecordingSink other_sink;
  // Two clients of the same user: both are members of demo, so each sees what the other changes,
  // and pc2's sink records the notifications.
  const int64_t sender = Attach("demo", "pc1", &sender_sink);
  Attach("demo", "pc2", &other_sink);
  Ids ids;
  {
    VeskCmdMount mount;
    // pushes[1] is the mount of the demo group, the only group demo has here; pushes[0] is the
    // user info.
    ASSERT_TRUE(mount.ParseFromString(other_sink.pushes[1].message));
    ids.group = mount.groupid();
    ids.root = mount.rootid();
    VeskCmdUserInfo info;
    ASSERT_TRUE(info.ParseFromString(other_sink.pushes[0].message));
    ids.other_client = info.clientid();
  }
  // The login pushes are cleared so that each row compares only what its own request caused.
  sender_sink.TakeCodes();
  other_sink.TakeCodes();
  // A 253-character name, which its row expects to be refused.
  const std::string long_name(253, 'n');

  const std::vector<Row> rows = {
      {"create a folder",
       [](const Ids& i) { return Create(i, kDirUuid, "docs", i.root, 0x10); },
       VESK2_SUCCESS,
       {MSG_CreateFile},
       {},
       [](const std::string& reply, Ids* i) {
         VeskRetCreateFile r;
         ASSERT_TRUE(r.ParseFromString(reply));
         // The folder's id, the parent for the file rows below.
         i->dir = r.cmdhead().fileid();
         EXPECT_NE(i->dir, 0);
         EXPECT_EQ(r.inodeno(), 7);
       }},
      {"create a file",
       [](const Ids& i) { return Create(i, kFileUuid, "a.txt", i.dir, 0x20); },
       VESK2_SUCCESS,
       {MSG_CreateFile},
       {},
       [](const std::string& reply, Ids* i) {
         VeskRetCreateFile r;
         ASSERT_TRUE(r.ParseFromString(reply));
         i->file = r.cmdhead().fileid();
       }},
      {"the same create again gets the same id",
       [](const Ids& i) { return Create(i, kFileUuid, "a.txt", i.dir, 0x20); },
       VESK2_SUCCESS,
       {},
       {},
       [](const std::string& reply, Ids* i) {
         VeskRetCreateFile r;
         ASSERT_TRUE(r.ParseFromString(reply));
         // A create with a GUID the server already holds returns the existing id and notifies
         // nobody.
         EXPECT_EQ(r.cmdhead().fileid(), i->file);
       }},
      {"a taken name",
       [](const Ids& i) {
         // A new GUID whose name differs from a.txt only in case is refused as taken.
         return Create(i, "f0000000000000000000000000000002", "A.TXT", i.dir, 0x20);
       },
       VESK2_ITEM_EXISTS,
       {}},
      {"a name with a slash",
       [](const Ids& i) { return Create(i, "f0000000000000000000000000000003", "x/y", i.dir, 0); },
       VESK2_ERROR,
       {}},
      {"a name of 253 units",
       [&](const Ids& i) {
         return Create(i, "f0000000000000000000000000000003", long_name, i.dir, 0);
       },
       VESK2_ERROR,
       {}},
      {"a malformed file GUID",
       [](const Ids& i) { return Create(i, "not-a-guid", "b", i.dir, 0); },
       VESK2_ERROR,
       {}},
      {"rename",
       [](const Ids& i) { return Rename(i, i.file, "b.txt", i.dir); },
       VESK2_SUCCESS,
       {MSG_RenameFile}},
      {"rename a folder into itself",
       [](const Ids& i) { return Rename(i, i.dir, "d", i.dir); },
       VESK2_ERROR,
       {}},
      {"rename onto a taken name",
       [](const Ids& i) { return Rename(i, i.file, "docs", i.root); },
       VESK2_ITEM_EXISTS,
       {}},
      {"rename a name to \"..\"",
       [](const Ids& i) { return Rename(i, i.file, "..", i.dir); },
       VESK2_ERROR,
       {}},
      {"set flags",
       [](const Ids& i) {
         VeskCmdSetVeskFlags m;
         Head(&m, CMD_SetVeskFlags, i, i.file);
         // Setting flag 0x4 reaches pc2 as MSG_SetVeskFlags.
         m.set_veskflags(0x4);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {MSG_SetVeskFlags}},
      {"set size",
       [](const Ids& i) {
         VeskCmdSetFileSize m;
         Head(&m, CMD_SetFileSize, i, i.file);
         // The size 300000 set here is what the tree row later shows for b.txt.
         m.set_size(300000);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {}},
      {"take the lock",
       [](const Ids& i) { return Lock(i, i.file, 1); },
       VESK2_SUCCESS,
       {MSG_FileLock}},
      {"a diff file",
       [](const Ids& i) { return DiffCreate(i, 300000, 0); },
       VESK2_SUCCESS,
       {},
       {},
       [](const std::string& reply, Ids* i) {
         VeskRetCreateDiffFile r;
         ASSERT_TRUE(r.ParseFromString(reply));
         i->diff = r.cmdhead().fileid();
         // The reply names the file that the diff belongs to.
         EXPECT_EQ(r.masterfileid(), i->file);
       }},
      {"another diff on the old version collides",
       [](const Ids& i) {
         VeskCmdCreateDiffFile m;
         // A second diff on the same org version 0, under a new GUID, collides with the first, and
         // the reply gives the master version now in the database.
         m.ParseFromString(DiffCreate(i, 10, 0));
         m.mutable_cmdhead()->set_fileuuid("e0000000000000000000000000000002");
         return m.SerializeAsString();
       },
       VESK2_VERSION_COLLISION,
       {},
       {},
       [](const std::string& reply, Ids*) {
         VeskRetCreateDiffFile r;
         ASSERT_TRUE(r.ParseFromString(reply));
         EXPECT_EQ(r.currmasterversionindb(), 1);
       }},
      {"clear a diff file's upload mark by its own id",
       [](const Ids& i) {
         VeskCmdSetVeskFlags m;
         Head(&m, CMD_SetVeskFlags, i, i.diff);
         m.set_veskflags(0x1);
         m.set_clearflag(1);
         // With difffile set, the file id in the head is read as the diff's own id.
         m.set_difffile(1);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {}},
      {"a diff file's flags by an id no diff file has",
       [](const Ids& i) {
         VeskCmdSetVeskFlags m;
         // 1000 past the real diff id names no diff file.
         Head(&m, CMD_SetVeskFlags, i, i.diff + 1000);
         m.set_veskflags(0x1);
         m.set_difffile(1);
         return m.SerializeAsString();
       },
       VESK2_ITEM_NOT_EXISTS,
       {}},
      {"ask for pieces not stored yet",
       [](const Ids& i) {
         VeskCmdPeerGetFile m;
         Head(&m, CMD_PeerGetFile, i, i.diff);
         m.set_offset(0);
         // Nothing is stored yet, so the server queries pc2, which may hold the data. The 300000
         // bytes span two blocks of 262144: a full one at 0 and a tail of 300000 - 262144 = 37856
         // at offset 262144, which the post rows below send and probe.
         m.set_len(300000);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {MSG_PeerQueryFile}},  // the other member may hold them
      {"post the first piece: the waiting piece goes out",
       [](const Ids& i) { return Post(i, 0, 262144); },
       VESK2_SUCCESS,
       {},
       {MSG_PeerPostData},
       nullptr,
       kLinkData3},
      {"a piece of the wrong length",
       [](const Ids& i) { return Post(i, 262144, 100); },
       VESK2_ERROR,
       {},
       {},
       nullptr,
       kLinkData3},
      {"a piece off the block grid",
       [](const Ids& i) { return Post(i, 100, 100); },
       VESK2_ERROR,
       {},
       {},
       nullptr,
       kLinkData3},
      {"drop the rest of the request",
       [](const Ids& i) {
         // Cancels what pc1 still waits for, so when the tail arrives only MSG_SetVersion reaches
         // pc2 and no piece goes back to pc1.
         VeskCmdPeerRemoveRequest m;
         Head(&m, CMD_PeerRemoveRequest, i, i.diff);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {}},
      {"the tail piece completes the version: the cancelled piece stays away",
       [](const Ids& i) { return Post(i, 262144, 300000 - 262144); },
       VESK2_SUCCESS,
       {MSG_SetVersion},
       {},
       nullptr,
       kLinkData3},
      {"diff list of type 1",
       [](const Ids& i) {
         VeskCmdGetDiffFiles m;
         Head(&m, CMD_GetDiffFiles, i);
         m.set_type(1);
         // Type 1 lists the diff files of each master file named.
         m.add_masterfiles()->set_fileid(i.file);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {},
       {},
       [](const std::string& reply, Ids* i) {
         VeskRetGetDiffFiles r;
         ASSERT_TRUE(r.ParseFromString(reply));
         ASSERT_EQ(r.files_size(), 1);
         ASSERT_EQ(r.files(0).difffiles_size(), 1);
         EXPECT_EQ(r.files(0).difffiles(0).id(), i->diff);
         EXPECT_EQ(r.files(0).difffiles(0).difftype(), 1);
       }},
      {"diff list of type 2 after the newest version is empty",
       [](const Ids& i) {
         VeskCmdGetDiffFiles m;
         Head(&m, CMD_GetDiffFiles, i);
         m.set_type(2);
         VeskMasterFile* f = m.add_masterfiles();
         f->set_fileid(i.file);
         // Type 2 with version 1 asks for the diffs after version 1, and there are none.
         f->set_version(1);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {},
       {},
       [](const std::string& reply, Ids*) {
         VeskRetGetDiffFiles r;
         ASSERT_TRUE(r.ParseFromString(reply));
         ASSERT_EQ(r.files_size(), 1);
         EXPECT_EQ(r.files(0).difffiles_size(), 0);
       }},
      {"the tree: root first, its own parent",
       [](const Ids& i) {
         VeskCmdGetDirTree2 m;
         Head(&m, CMD_GetDirTree2, i);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {},
       {},
       [](const std::string& reply, Ids* i) {
         VeskRetGetDirTree2 r;
         ASSERT_TRUE(r.ParseFromString(reply));
         // Three entries: the root, docs and b.txt. The root comes first and names itself as
         // parent; b.txt has the size set above and version 1 from the diff that the tail piece
         // completed.
         ASSERT_EQ(r.files1_size(), 3);
         EXPECT_EQ(r.files1(0).id(), i->root);
         EXPECT_EQ(r.files1(0).parentid(), i->root);
         EXPECT_EQ(r.files1(2).name(), "b.txt");
         EXPECT_EQ(r.files1(2).size(), 300000);
         EXPECT_EQ(r.files1(2).version(), 1);
       }},
      {"access list",
       [](const Ids& i) {
         VeskCmdGetAcl m;
         Head(&m, CMD_GetAcl, i);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {}},
      {"another group's file is not there",
       [](const Ids& i) {
         Ids other = i;
         // A group id that is not the file's leaves the file out of reach, answered VESK2_DENY.
         other.group = 999999;
         return Rename(other, i.file, "c", i.dir);
       },
       VESK2_DENY,
       {}},
      {"unmount comes back as the unmount of the drive",
       [](const Ids& i) {
         VeskCmdUnmount m;
         Head(&m, CMD_Unmount, i);
         // The answer is followed by an unmount pushed back to the sender alone.
         m.set_driveno('V' - 'A');
         m.set_groupid(static_cast<int32_t>(i.group));
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {},
       {CMD_Unmount}},
      {"a code the schema does not list",
       [](const Ids&) { return std::string("\x0A\x03\x08\x8F\x4E", 5); },
       VESK2_UNKNOWN_CMD,
       {}},
      {"malformed bytes",
       [](const Ids&) { return std::string("\x0A\xFF\xFF", 3); },
       VESK2_ERROR,
       {}},
      {"other codes are answered",
       [](const Ids& i) {
         VeskCmdExtendFile m;
         // CMD_ExtendFile has no handler in Dispatch and falls to its default success.
         Head(&m, CMD_ExtendFile, i, i.file);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {}},
      {"delete the folder and what is in it",
       [](const Ids& i) {
         VeskCmdDeleteFile m;
         // Deleting the folder also removes b.txt inside it, so the count control line reports 0
         // after the table.
         Head(&m, CMD_DeleteFile, i, i.dir);
         return m.SerializeAsString();
       },
       VESK2_SUCCESS,
       {MSG_DeleteFile}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row is sent as pc1 on the row's channel and must be answered with a reply.
    const ServerAnswer answer = server_->Handle(sender, row.channel, row.request(ids));
    ASSERT_EQ(answer.kind, ServerAnswer::Kind::kReply);
    // Balances the in-flight count that the reply raised.
    server_->AnswerSent();
    EXPECT_EQ(StatusOf(answer.reply), row.status);
    if (row.check) row.check(answer.reply, &ids);
    // pc2 must have got exactly the row's codes, and pc1 exactly the sender's codes.
    EXPECT_EQ(other_sink.TakeCodes(), row.others_get);
    EXPECT_EQ(sender_sink.TakeCodes(), row.sender_gets);
  }
  EXPECT_EQ(server_->Control("count demo"), "count 0");
  // The one range pc1 asked for, kept for tests.
  EXPECT_EQ(server_->Control("requested pc1"),
            "requested " + std::to_string(ids.diff) + ":0:300000");
  // pc2 asked for nothing, so its line has no entries.
  EXPECT_EQ(server_->Control("requested pc2"), "requested");
}

TEST_F(SimServerTest, NotificationsCarryTheSendersClient) {
  RecordingSink a_sink, b_sink;
  const int64_t a = Attach("demo", "pc1", &a_sink);
  Attach("demo", "pc2", &b_sink);
  VeskCmdUserInfo a_info;
  ASSERT_TRUE(a_info.ParseFromString(a_sink.pushes[0].message));
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(b_sink.pushes[1].message));
  b_sink.TakeCodes();
  Ids ids;
  ids.group = mount.groupid();
  // pc1 creates a folder in the root; pc2's one push must carry pc1's client uuid, the name and
  // the parent.
  server_->Handle(a, kLinkControl1, Create(ids, kDirUuid, "docs", mount.rootid(), 0x10));
  ASSERT_EQ(b_sink.pushes.size(), 1u);
  VeskMsgCreateFile notice;
  ASSERT_TRUE(notice.ParseFromString(b_sink.pushes[0].message));
  EXPECT_EQ(notice.cmdhead().clientuuid(), a_info.clientuuid());
  EXPECT_EQ(notice.filename(), "docs");
  EXPECT_EQ(notice.parentid(), mount.rootid());
}

TEST_F(SimServerTest, LockIsFreedWhenItsHolderLinkEnds) {
  RecordingSink a_sink, b_sink;
  const int64_t a = Attach("demo", "pc1", &a_sink);
  const int64_t b = Attach("demo", "pc2", &b_sink);
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(b_sink.pushes[1].message));
  VeskCmdUserInfo a_info;
  ASSERT_TRUE(a_info.ParseFromString(a_sink.pushes[0].message));
  Ids ids;
  ids.group = mount.groupid();
  VeskRetCreateFile created;
  ASSERT_TRUE(created.ParseFromString(
      server_->Handle(a, kLinkControl1, Create(ids, kFileUuid, "f", mount.rootid(), 0)).reply));
  const int64_t file = created.cmdhead().fileid();
  // pc1 takes the lock on the new file.
  ASSERT_EQ(StatusOf(server_->Handle(a, kLinkControl1, Lock(ids, file, 1)).reply), VESK2_SUCCESS);

  VeskRetFileLock refused;
  // pc2's take is denied, and the reply names pc1 as the holder.
  ASSERT_TRUE(refused.ParseFromString(server_->Handle(b, kLinkControl1, Lock(ids, file, 1)).reply));
  EXPECT_EQ(refused.status().status(), VESK2_DENY);
  EXPECT_EQ(refused.lockerid(), a_info.clientid());

  b_sink.TakeCodes();
  // Ending pc1's link frees its lock and tells pc2 with one MSG_FileLock.
  server_->Detach(a);
  EXPECT_EQ(b_sink.TakeCodes(), std::vector<int>{MSG_FileLock});
  VeskRetFileLock granted;
  ASSERT_TRUE(granted.ParseFromString(server_->Handle(b, kLinkControl1, Lock(ids, file, 1)).reply));
  EXPECT_EQ(granted.status().status(), VESK2_SUCCESS);
  // pc2 now holds the lock, so the locker id is no longer pc1's.
  EXPECT_NE(granted.lockerid(), a_info.clientid());
}

TEST_F(SimServerTest, FaultRules) {
  RecordingSink sink;
  const int64_t s = Attach("demo", "pc1", &sink);
  Ids ids;
  // Group 0 and file 1 name nothing that demo can reach, so without a fault this lock request is
  // answered VESK2_DENY, as the slow and someone-else cases show.
  const std::string request = Lock(ids, 1, 1);
  const struct {
    const char* line;
    ServerAnswer::Kind kind;
    int status;  // for replies
    uint32_t delay_ms;
  } cases[] = {
      {"fault 207 refuse 12 1", ServerAnswer::Kind::kReply, VESK2_READONLY, 0},
      {"fault * busy 1 pc1", ServerAnswer::Kind::kReply, VESK2_NET_ERROR, 0},
      {"fault 207 slow 250 1", ServerAnswer::Kind::kReply, VESK2_DENY, 250},
      {"fault 207 silent 1", ServerAnswer::Kind::kSilent, 0, 0},
      {"fault 207 drop 1", ServerAnswer::Kind::kDrop, 0, 0},
      {"fault 207 busy 1 someone-else", ServerAnswer::Kind::kReply, VESK2_DENY, 0},
  };
  // Each case sets one rule and then clears all rules, so no rule outlasts its case. "fault 207
  // refuse 12 1" matches the lock request's code 207 once and answers status 12, which the table
  // expects as VESK2_READONLY; "slow 250" still answers DENY, but with a 250 ms delay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(server_->Control(c.line), "ok");
    const ServerAnswer answer = server_->Handle(s, kLinkControl1, request);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.delay_ms, c.delay_ms);
    if (c.kind == ServerAnswer::Kind::kReply) {
      EXPECT_EQ(StatusOf(answer.reply), c.status);
    }
    ASSERT_EQ(server_->Control("clear-faults"), "ok");
  }
  // Replies that name no verdict: no status, or another command's code.
  const struct {
    const char* line;
    int code;
    bool has_status;
  } bad_replies[] = {{"fault 207 nostatus 1", CMD_FileLock, false},
                     {"fault * code 14 1", CMD_RenameFile, true}};
  for (const auto& c : bad_replies) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(server_->Control(c.line), "ok");
    // With a count of 1, each of these rules is used once and removed without clear-faults.
    const ServerAnswer answer = server_->Handle(s, kLinkControl1, request);
    ASSERT_EQ(answer.kind, ServerAnswer::Kind::kReply);
    VeskRetStatus reply;
    ASSERT_TRUE(reply.ParsePartialFromString(answer.reply));
    // nostatus keeps the lock's own code and has no status; code 14 puts CMD_RenameFile in the
    // head with a success status.
    EXPECT_EQ(reply.cmdhead().cmdtype(), c.code);
    EXPECT_EQ(reply.has_status(), c.has_status);
    if (c.has_status) {
      EXPECT_EQ(reply.status().status(), VESK2_SUCCESS);
    }
  }
  for (const char* bad :
       {"fault", "fault 207", "fault x busy", "fault 207 slow", "fault * nap", "fault 207 busy 0",
        "fault 207 busy 1 pc a", "fault * code 9999", "fault * code"}) {
    // Each malformed rule must get an answer starting with "error": missing parts, an unknown
    // action, a count of 0, an extra word, code 9999, or code with no value.
    EXPECT_EQ(server_->Control(bad).rfind("error", 0), 0u) << bad;
  }
}

TEST_F(SimServerTest, ControlChangesReachTheGroupOrNobodyWhenQuiet) {
  RecordingSink sink;
  Attach("demo", "pc1", &sink);
  // Clears the login pushes.
  sink.TakeCodes();
  const struct {
    const char* line;
    const char* answer;
    std::vector<int> pushed;
  } cases[] = {
      {"mkdir demo docs", "ok", {MSG_CreateFile}},
      {"write demo docs/a.txt 300000 9", "ok", {MSG_CreateFile, MSG_SetVersion}},
      {"write demo docs/a.txt 10 9 quiet", "ok", {}},
      {"rename demo docs/a.txt b.txt", "ok", {MSG_RenameFile}},
      {"rename demo docs docs/inner", "error into itself", {}},
      {"mkdir demo docs/hex:2e2e", "ok", {MSG_CreateFile}},
      {"mkdir demo docs/hex:2", "error bad path", {}},
      {"delete demo docs", "ok", {MSG_DeleteFile}},
      {"delete demo docs", "error no such item", {}},
      {"count demo", "count 1", {}},
      {"refresh pc1", "ok", {CMD_RequireUpdateLocalDirTree}},
      {"push-tree pc1", "ok", {CMD_UpdateLocalDirTree}},
      {"push-tree nobody", "error not linked", {}},
      {"logout pc1", "ok", {CMD_Unmount}},
      {"logout nobody", "error not linked", {}},
  };
  // Each control line is checked for its answer and for exactly the codes it pushed to pc1: lines
  // ending in quiet change the store but tell nobody, and refused lines push nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server_->Control(c.line), c.answer);
    EXPECT_EQ(sink.TakeCodes(), c.pushed);
  }
}

TEST_F(SimServerTest, ListingsShowSizesVersionsAndIdsOfNamesWithSpacesAtAnyDepth) {
  for (const char* line : {"mkdir demo docs quiet", "mkdir demo \"my docs\" quiet",
                           "write demo \"my docs/a b.txt\" 300000 1 quiet",
                           "mkdir demo \"my docs\"/inner quiet",
                           "write demo \"my docs/inner/q\\\"uote.txt\" 5 2 quiet",
                           "write demo \"my docs/inner/q\\\"uote.txt\" 7 3 quiet",
                           "mkdir demo docs/hex:0974616221 quiet"}) {
    // Builds names with spaces, escaped quotes and a hex-named folder, all quiet so nothing is
    // pushed.
    ASSERT_EQ(server_->Control(line), "ok") << line;
  }
  // Each entry as the listing prints it; `whole` is the item's path from the
  // root, as the listing gives it and the control lines read it back.
  auto entry = [&](char kind, const char* size, int version, const std::string& path,
                   const std::string& whole = "") {
    // The item's id comes from the id control line, by its whole path when one is given.
    const std::string id = server_->Control("id demo " + (whole.empty() ? path : whole));
    EXPECT_EQ(id.rfind("id ", 0), 0u) << path << ": " << id;
    char head[64];
    // The expected row: a tab, the kind, the size right-aligned in 12 columns ("-" for folders),
    // "v" and the version padded to 3, "id" and the id padded to 6, then the path, with a slash
    // after a folder.
    std::snprintf(head, sizeof head, "%c %12s v%-3d id%-6s ", kind, size, version,
                  id.substr(3).c_str());
    return std::string("\t") + head + path + (kind == 'd' ? "/" : "");
  };
  // The path as printed: parts with spaces or quotes are quoted, and a quote inside is escaped
  // with a backslash.
  const std::string quote_file = "\"my docs\"/inner/\"q\\\"uote.txt\"";
  const struct {
    const char* line;
    std::string answer;
  } cases[] = {
      {"ls demo", "/: 2 items" + entry('d', "-", 0, "docs") + entry('d', "-", 0, "\"my docs\"")},
      {"ls demo \"my docs\"",
       "\"my docs\": 2 items" +
           entry('f', "300000", 1, "\"a b.txt\"", "\"my docs\"/\"a b.txt\"") +
           entry('d', "-", 0, "inner", "\"my docs\"/inner")},
      {"ls demo docs",
       "docs: 1 items" + entry('d', "-", 0, "hex:0974616221", "docs/hex:0974616221")},
      {"ls demo \"my docs/inner/q\\\"uote.txt\"",
       quote_file + ": 1 items" + entry('f', "7", 2, quote_file)},
      {"tree demo", "demo: 6 items, 300007 bytes" + entry('d', "-", 0, "docs") +
                        entry('d', "-", 0, "docs/hex:0974616221") +
                        entry('d', "-", 0, "\"my docs\"") +
                        entry('f', "300000", 1, "\"my docs\"/\"a b.txt\"") +
                        entry('d', "-", 0, "\"my docs\"/inner") + entry('f', "7", 2, quote_file)},
      {"ls demo my docs", "error expected: ls <group> [<path>]"},
      {"ls demo \"my docs/none\"", "error no such item"},
      {"ls demo \"my docs", "error unclosed quote"},
      {"tree nogroup", "error no group"},
  };
  // "tree" totals the file sizes, 300000 + 7 = 300007 here, over six items. An unquoted name with
  // a space gives too many words and so the usage error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server_->Control(c.line), c.answer);
  }
}

TEST_F(SimServerTest, ATreeFaultSpoilsTheNextTreeAnswerOnly) {
  RecordingSink sink;
  const int64_t s = Attach("demo", "pc1", &sink);
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(sink.pushes[1].message));
  Ids ids;
  ids.group = mount.groupid();
  // A folder and one file make a sound tree of three entries: root, docs and a.txt.
  ASSERT_EQ(server_->Control("mkdir demo docs quiet"), "ok");
  ASSERT_EQ(server_->Control("write demo docs/a.txt 10 1 quiet"), "ok");
  auto tree = [&] {
    VeskCmdGetDirTree2 m;
    Head(&m, CMD_GetDirTree2, ids);
    VeskRetGetDirTree2 r;
    EXPECT_TRUE(r.ParseFromString(server_->Handle(s, kLinkControl1, m.SerializeAsString()).reply));
    return r;
  };
  // Later answers are compared byte for byte with this one.
  const VeskRetGetDirTree2 sound = tree();
  ASSERT_EQ(sound.files1_size(), 3);
  const int64_t root = sound.files1(0).id();
  // Counts the entries that are their own parent; a sound tree has exactly one, the root.
  auto roots = [](const VeskRetGetDirTree2& r) {
    int n = 0;
    for (const VeskFile& f : r.files1()) n += f.id() == f.parentid() ? 1 : 0;
    return n;
  };
  auto named = [](const VeskRetGetDirTree2& r, const std::string& name) {
    for (const VeskFile& f : r.files1()) {
      if (f.name() == name) return true;
    }
    return false;
  };
  const struct {
    const char* fault;
    std::function<void(const VeskRetGetDirTree2&)> check;
  } cases[] = {
      {"noroot", [&](const VeskRetGetDirTree2& r) {
         // noroot keeps the three entries, but none is its own parent.
         EXPECT_EQ(r.files1_size(), 3);
         EXPECT_EQ(roots(r), 0);
       }},
      {"cycle", [&](const VeskRetGetDirTree2& r) {
         EXPECT_EQ(roots(r), 1);
         EXPECT_TRUE(named(r, "cycle-a") && named(r, "cycle-b"));
         int with_root_id = 0;
         for (const VeskFile& f : r.files1()) with_root_id += f.id() == root ? 1 : 0;
         // cycle adds cycle-a and cycle-b, and two entries carry the root's id.
         EXPECT_EQ(with_root_id, 2);
       }},
      {"duplicate", [&](const VeskRetGetDirTree2& r) {
         // duplicate turns the three entries into five, still with one root.
         EXPECT_EQ(r.files1_size(), 5);
         EXPECT_EQ(roots(r), 1);
       }},
      {"badname", [&](const VeskRetGetDirTree2& r) {
         EXPECT_TRUE(named(r, "a/b"));
         EXPECT_TRUE(named(r, ".."));
       }},
  };
  // Each case arms one tree fault, checks the spoilt answer, then checks that the very next answer
  // is sound again, so a fault spoils one answer only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(server_->Control(std::string("fault 104 ") + c.fault), "ok");
    c.check(tree());
    EXPECT_EQ(tree().SerializeAsString(), sound.SerializeAsString());
  }
  // Other faults of the code keep their own form.
  EXPECT_EQ(server_->Control("fault 104 refuse 1 1"), "ok");
  EXPECT_EQ(server_->Control("fault 104 nonsense"), "error unknown fault");
}

// The lies a test can make the server tell: each spoils the next answer or
// push of its kind only, and a lie about lengths no longer parses.
TEST_F(SimServerTest, LiesOfLengthsAndSizesSpoilOnlyWhatTheyName) {
  RecordingSink sink;
  const int64_t s = Attach("demo", "pc1", &sink);
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(sink.pushes[1].message));
  Ids ids;
  ids.group = mount.groupid();
  ASSERT_EQ(server_->Control("mkdir demo docs quiet"), "ok");
  ASSERT_EQ(server_->Control("mkdir demo docs/inner quiet"), "ok");
  // a.txt's 300000 bytes give it a single diff file, used for the size lies below.
  ASSERT_EQ(server_->Control("write demo a.txt 300000 1 quiet"), "ok");
  const std::string file_id = server_->Control("id demo a.txt").substr(3);
  auto tree = [&] {
    VeskCmdGetDirTree2 m;
    Head(&m, CMD_GetDirTree2, ids);
    return server_->Handle(s, kLinkControl1, m.SerializeAsString()).reply;
  };
  VeskRetGetDirTree2 sound;
  ASSERT_TRUE(sound.ParseFromString(tree()));
  for (const char* lie : {"overrun", "namepast", "hugelength"}) {
    SCOPED_TRACE(lie);
    // Meant for another client: pc1 is told the truth meanwhile.
    ASSERT_EQ(server_->Control(std::string("fault 104 ") + lie + " pc2"), "ok");
    // pc1's answer is unchanged while the lie waits for pc2.
    EXPECT_EQ(tree(), sound.SerializeAsString());
    ASSERT_EQ(server_->Control(std::string("fault 104 ") + lie + " pc1"), "ok");
    VeskRetGetDirTree2 spoilt;
    // Aimed at pc1, the spoilt answer no longer parses, and the next answer is sound again.
    EXPECT_FALSE(spoilt.ParseFromString(tree()));
    EXPECT_EQ(tree(), sound.SerializeAsString());
    ASSERT_EQ(server_->Control("clear-faults"), "ok");

    sink.TakeCodes();
    // The same lie through push-tree: one push that does not parse.
    ASSERT_EQ(server_->Control(std::string("push-tree pc1 ") + lie), "ok");
    ASSERT_EQ(sink.pushes.size(), 1u);
    VeskCmdUpdateLocalDirTree pushed;
    EXPECT_FALSE(pushed.ParseFromString(sink.pushes[0].message));
    sink.TakeCodes();
  }
  // shorter is a diff-list lie, not a tree lie, so push-tree refuses it.
  EXPECT_EQ(server_->Control("push-tree pc1 shorter"),
            "error expected: push-tree <client> [overrun|namepast|hugelength]");

  // The diff-file list states sizes its data does not have, once.
  auto diff_list = [&] {
    VeskCmdGetDiffFiles m;
    Head(&m, CMD_GetDiffFiles, ids);
    m.set_type(1);
    m.add_masterfiles()->set_fileid(std::stoll(file_id));
    VeskRetGetDiffFiles r;
    EXPECT_TRUE(r.ParseFromString(server_->Handle(s, kLinkControl1, m.SerializeAsString()).reply));
    EXPECT_EQ(r.files_size(), 1);
    EXPECT_EQ(r.files(0).difffiles_size(), 1);
    return r.files(0).difffiles(0);
  };
  const struct {
    const char* lie;
    int64_t stated;
  } sizes[] = {{"longer", 300000 + 2 * 262144}, {"shorter", 150000}, {"huge", int64_t{1} << 40}};
  // Each size lie holds for one list only. longer adds two blocks, 300000 + 2 * 262144 = 824288;
  // shorter states 150000; huge states 1 << 40. The second list states the real 300000.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.lie);
    ASSERT_EQ(server_->Control(std::string("fault 37 ") + c.lie), "ok");
    EXPECT_EQ(diff_list().size(), c.stated);
    EXPECT_EQ(diff_list().size(), 300000);
  }
  // wider is no lie the server knows.
  EXPECT_EQ(server_->Control("fault 37 wider").rfind("error", 0), 0u);

  // A piece whose data field runs past its message comes before the real one.
  const int64_t diff_id = diff_list().id();
  ASSERT_EQ(server_->Control("fault 1119 overrun 1 pc1"), "ok");
  sink.TakeCodes();
  VeskCmdPeerGetFile get;
  Head(&get, CMD_PeerGetFile, ids, diff_id);
  get.set_offset(0);
  get.set_len(262144);
  // One block at offset 0 is asked for on kLinkData1. With the overrun fault two pieces go out:
  // the first does not parse, the second holds the real 262144 bytes.
  server_->Handle(s, kLinkData1, get.SerializeAsString());
  ASSERT_EQ(sink.pushes.size(), 2u);
  VeskMsgPeerPostData piece;
  EXPECT_FALSE(piece.ParseFromString(sink.pushes[0].message));
  ASSERT_TRUE(piece.ParseFromString(sink.pushes[1].message));
  EXPECT_EQ(piece.data().size(), 262144u);

  // A move into its own subtree is told but not made.
  const std::string inner = server_->Control("id demo docs/inner");
  sink.TakeCodes();
  // Moving docs under its own child is refused and tells nobody.
  EXPECT_EQ(server_->Control("rename demo docs docs/inner/docs"), "error into itself");
  EXPECT_TRUE(sink.pushes.empty());
  // With lie the move is told but not made: the notice names inner as the parent and docs as the
  // name, and inner's id is unchanged.
  ASSERT_EQ(server_->Control("rename demo docs docs/inner/docs lie"), "ok");
  ASSERT_EQ(sink.pushes.size(), 1u);
  VeskMsgRenameFile told;
  ASSERT_TRUE(told.ParseFromString(sink.pushes[0].message));
  EXPECT_EQ("id " + std::to_string(told.parentid()), inner);
  EXPECT_EQ(told.newname(), "docs");
  EXPECT_EQ(server_->Control("id demo docs/inner"), inner);
}

TEST_F(SimServerTest, AnotherDevicesLocksFlagsAndAccessReachTheGroup) {
  RecordingSink sink;
  const int64_t s = Attach("demo", "pc1", &sink);
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(sink.pushes[1].message));
  VeskCmdUserInfo info;
  ASSERT_TRUE(info.ParseFromString(sink.pushes[0].message));
  // Two files written as the other device, quietly.
  ASSERT_EQ(server_->Control("write demo f.txt 10 1 quiet"), "ok");
  ASSERT_EQ(server_->Control("write demo g.txt 10 1 quiet"), "ok");
  Ids ids;
  ids.group = mount.groupid();
  const int64_t g = std::stoll(server_->Control("id demo g.txt").substr(3));
  // pc1 takes g.txt's lock, so the device's take of it meets a holder.
  ASSERT_EQ(StatusOf(server_->Handle(s, kLinkControl1, Lock(ids, g, 1)).reply), VESK2_SUCCESS);
  sink.TakeCodes();
  const struct {
    const char* line;
    std::string answer;
    std::vector<int> pushed;
  } cases[] = {
      {"lock demo f.txt", "ok", {MSG_FileLock}},
      {"lock demo f.txt", "ok", {}},
      {"unlock demo f.txt", "ok", {MSG_FileLock}},
      {"unlock demo f.txt", "ok", {}},
      {"lock demo g.txt", "error held " + std::to_string(info.clientid()), {}},
      {"flags demo f.txt set 4", "ok", {MSG_SetVeskFlags}},
      {"flags demo f.txt clear 1 diff", "ok", {MSG_SetVeskFlags}},
      {"flags demo f.txt toggle 1",
       "error expected: flags <group> <path> set|clear <bits> [diff]",
       {}},
      {"access demo f.txt demo 3", "ok", {MSG_SetAcl}},
      {"access demo f.txt nobody 3", "error expected: access <group> <path> <member> <access>", {}},
      {"lock demo missing.txt", "error no such item", {}},
  };
  // A repeated lock or unlock that changes nothing pushes nothing; the device's take of g.txt is
  // refused with pc1's client id; bad flags and access lines get their usage errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server_->Control(c.line), c.answer);
    EXPECT_EQ(sink.TakeCodes(), c.pushed);
  }
  // The device's take is what our own take now meets.
  ASSERT_EQ(server_->Control("lock demo f.txt"), "ok");
  const int64_t f = std::stoll(server_->Control("id demo f.txt").substr(3));
  VeskRetFileLock refused;
  ASSERT_TRUE(refused.ParseFromString(server_->Handle(s, kLinkControl1, Lock(ids, f, 1)).reply));
  EXPECT_EQ(refused.status().status(), VESK2_DENY);
  // The device's lock shows as held by kOtherDeviceId.
  EXPECT_EQ(refused.lockerid(), kOtherDeviceId);
}

// A history request for a file, carrying the client's inode number for it.
std::string History(const Ids& ids, int64_t file, int32_t inode_no) {
  VeskCmdFileHistory m;
  Head(&m, CMD_FileHistory, ids, file);
  m.set_inodeno(inode_no);
  return m.SerializeAsString();
}

// A client's history request gets the versions the server holds, and the
// inode number it gave is what a later version-copy order names.
TEST_F(SimServerTest, AVersionCopyOrderNamesTheInodeOfTheClientsHistoryRequest) {
  RecordingSink sink;
  const int64_t s = Attach("demo", "pc1", &sink);
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(sink.pushes[1].message));
  Ids ids;
  ids.group = mount.groupid();
  // Two writes give r.doc two versions; docs is a folder, which has no history.
  ASSERT_EQ(server_->Control("write demo r.doc 10 1 quiet"), "ok");
  ASSERT_EQ(server_->Control("write demo r.doc 20 2 quiet"), "ok");
  ASSERT_EQ(server_->Control("mkdir demo docs quiet"), "ok");
  const int64_t file = std::stoll(server_->Control("id demo r.doc").substr(3));
  const int64_t dir = std::stoll(server_->Control("id demo docs").substr(3));
  sink.TakeCodes();

  // No history has been asked for yet, so no version copy can be ordered.
  EXPECT_EQ(server_->Control("version-copy pc1 demo r.doc 1"), "error no history");
  // History of a folder is refused as not existing.
  EXPECT_EQ(StatusOf(server_->Handle(s, kLinkControl1, History(ids, dir, 9)).reply),
            VESK2_ITEM_NOT_EXISTS);
  VeskRetGetHistoryFiles versions;
  // The inode 42 given here is what the copy order below names.
  ASSERT_TRUE(
      versions.ParseFromString(server_->Handle(s, kLinkControl1, History(ids, file, 42)).reply));
  EXPECT_EQ(versions.cmdhead().cmdtype(), CMD_FileHistory);
  EXPECT_EQ(versions.status().status(), VESK2_SUCCESS);
  ASSERT_EQ(versions.files_size(), 2);
  EXPECT_EQ(versions.files(0).version(), 1);
  EXPECT_EQ(versions.files(1).version(), 2);
  // A history answer pushes nothing.
  EXPECT_TRUE(sink.TakeCodes().empty());

  const struct {
    const char* line;
    const char* answer;
  } refused[] = {
      {"version-copy nobody demo r.doc 1", "error not linked"},
      {"version-copy pc1 demo missing.doc 1", "error no such item"},
      {"version-copy pc1 demo docs 1", "error no such item"},
      {"version-copy pc1 demo r.doc 0",
       "error expected: version-copy <client> <group> <path> <version>"},
  };
  // Refused orders: a client that is not linked, a missing item, a folder, and version 0, which
  // gets the usage line.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server_->Control(c.line), c.answer);
  }
  EXPECT_TRUE(sink.pushes.empty());

  // The order goes to pc1 on kLinkControl2 and names the group, the file, inode 42, and version 1
  // with its 10 bytes.
  ASSERT_EQ(server_->Control("version-copy pc1 demo r.doc 1"), "ok");
  ASSERT_EQ(sink.pushes.size(), 1u);
  EXPECT_EQ(sink.pushes[0].channel, kLinkControl2);
  VeskCmdCreateHistoryFile order;
  ASSERT_TRUE(order.ParseFromString(sink.pushes[0].message));
  EXPECT_EQ(order.cmdhead().cmdtype(), CMD_CreateHistoryFile);
  EXPECT_EQ(order.cmdhead().groupid(), ids.group);
  EXPECT_EQ(order.cmdhead().fileid(), file);
  EXPECT_EQ(order.inodeno(), 42);
  EXPECT_EQ(order.item().version(), 1);
  EXPECT_EQ(order.item().filesize(), 10);
}

TEST_F(SimServerTest, StateSurvivesReopening) {
  // A write that is not quiet; then the server closes and reopens the same folder.
  ASSERT_EQ(server_->Control("write demo a.bin 1000 5"), "ok");
  const std::string id = server_->Control("id demo a.bin");
  server_.reset();
  server_ = std::make_unique<SimServer>(dir_);
  // The id and the item count are unchanged after reopening.
  EXPECT_EQ(server_->Control("id demo a.bin"), id);
  EXPECT_EQ(server_->Control("count demo"), "count 1");
}

// A version of a file over 3 MiB is pulled from its creator, however small
// its diff file, unless the file lies under the priority folder: the
// creator uploads those and files up to 3 MiB itself.
TEST_F(SimServerTest, VersionsOfLargeFilesArePulledFromTheirCreatorOutsideThePriorityFolder) {
  // A group "team" on drive T with demo as its member and Prio as its priority folder, as the
  // heading comment names it.
  ASSERT_EQ(server_->Control("add-group team T demo Prio:4"), "ok");
  RecordingSink sink;
  const int64_t session = Attach("demo", "pc1", &sink);
  Ids ids;
  // demo now has two groups, so the team mount is found by its name among the login pushes.
  for (const RecordingSink::Pushed& p : sink.pushes) {
    VeskCmdMount mount;
    if (p.code == CMD_Mount && mount.ParseFromString(p.message) && mount.groupname() == "team") {
      ids.group = mount.groupid();
      ids.root = mount.rootid();
    }
  }
  ASSERT_NE(ids.group, 0);
  const std::string prio = server_->Control("id team Prio");
  ASSERT_EQ(prio.rfind("id ", 0), 0u) << prio;
  const int64_t prio_id = std::stoll(prio.substr(3));
  struct Case {
    const char* what;
    int64_t parent;
    int64_t size;
    int64_t delta_of;  // with a size of the file after it, the diff is a delta
    bool pulled;
  };
  // 3 MiB is 3145728 bytes: a file of 3145729 bytes is pulled, one of exactly 3145728 is not. For
  // a delta (difftype 2) the master file's size counts, not the diff's: 3569 bytes of a
  // 3149266-byte file are pulled, of a 3145728-byte file not; under Prio nothing is pulled.
  const Case cases[] = {
      {"in the root, over 3 MiB", ids.root, 3145729, 0, true},
      {"in the root, 3 MiB exactly", ids.root, 3145728, 0, false},
      {"under the priority folder, over 3 MiB", prio_id, 3145729, 0, false},
      {"a small delta of a file over 3 MiB", ids.root, 3569, 3149266, true},
      {"a small delta of a file of 3 MiB exactly", ids.root, 3569, 3145728, false},
      {"a small delta of a file over 3 MiB under the priority folder", prio_id, 3569, 3149266,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two appended digits keep each case's GUIDs distinct.
    const std::string uuid = "f00000000000000000000000000001" + std::to_string(10 + n);
    const std::string diff_uuid = "e00000000000000000000000000001" + std::to_string(10 + n);
    ++n;
    const ServerAnswer created =
        server_->Handle(session, kLinkControl1,
                        Create(ids, uuid.c_str(), "f" + std::to_string(n), c.parent, 0x20));
    VeskRetCreateFile file;
    ASSERT_TRUE(file.ParseFromString(created.reply));
    ids.file = file.cmdhead().fileid();
    ASSERT_NE(ids.file, 0);
    sink.TakeCodes();
    VeskCmdCreateDiffFile diff;
    ASSERT_TRUE(diff.ParseFromString(DiffCreate(ids, c.size, 0)));
    diff.mutable_cmdhead()->set_fileuuid(diff_uuid);
    if (c.delta_of != 0) {
      diff.set_difftype(2);
      diff.set_masterfilesize(c.delta_of);
    }
    const ServerAnswer answer = server_->Handle(session, kLinkControl1, diff.SerializeAsString());
    EXPECT_EQ(StatusOf(answer.reply), VESK2_SUCCESS);
    const std::vector<int> pushed = sink.TakeCodes();
    // A pull shows as one MSG_PeerQueryFile pushed to the creator, the only client linked.
    EXPECT_EQ(pushed, c.pulled ? std::vector<int>{MSG_PeerQueryFile} : std::vector<int>{});
  }
}

// A diff file over 3 MiB is pulled from its creator: the server asks for
// every piece at once and takes the answers in any order. An answer is
// stored only when it is a piece the server asked for, of that piece's exact
// length, from a member of the file's group; what never came is asked again
// once a client wants it.
TEST_F(SimServerTest, APulledFilesAnswersAreTakenInAnyOrderAndCheckedBeforeStored) {
  // bob is not a member of demo, so pc3 is the outsider whose answers must be refused.
  ASSERT_EQ(server_->Control("add-user bob"), "ok");
  RecordingSink creator_sink, reader_sink, outsider_sink;
  const int64_t creator = Attach("demo", "pc1", &creator_sink);
  const int64_t reader = Attach("demo", "pc2", &reader_sink);
  const int64_t outsider = Attach("bob", "pc3", &outsider_sink);
  Ids ids;
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(creator_sink.pushes[1].message));
  ids.group = mount.groupid();
  ids.root = mount.rootid();
  creator_sink.TakeCodes();
  constexpr int64_t kBlock = 262144;
  constexpr int kPieces = 13;
  constexpr int64_t kTail = 1000;
  // 12 * 262144 + 1000 = 3146728 bytes, 1000 over 3 MiB, in 13 pieces with a 1000-byte tail.
  constexpr int64_t kSize = (kPieces - 1) * kBlock + kTail;  // just over 3 MiB
  // Sends one request, marks its reply sent and returns the reply.
  auto handle = [&](int64_t session, uint8_t channel, const std::string& message) {
    const ServerAnswer answer = server_->Handle(session, channel, message);
    server_->AnswerSent();
    return answer.reply;
  };
  VeskRetCreateFile file;
  ASSERT_TRUE(file.ParseFromString(
      handle(creator, kLinkControl1, Create(ids, kFileUuid, "big.bin", ids.root, 0x20))));
  ids.file = file.cmdhead().fileid();
  VeskRetCreateDiffFile diff;
  ASSERT_TRUE(diff.ParseFromString(handle(creator, kLinkControl1, DiffCreate(ids, kSize, 0))));
  ids.diff = diff.cmdhead().fileid();
  // The file is over 3 MiB, so the server queries the creator at once.
  ASSERT_EQ(creator_sink.TakeCodes(), std::vector<int>{MSG_PeerQueryFile});
  reader_sink.TakeCodes();

  // The creator names the ranges it holds; the server asks what it lacks.
  auto offer = [&] {
    // The creator claims the whole file; each MSG_PeerGetData pushed back is collected as (offset,
    // length).
    VeskMsgPeerPostFileInfo info;
    Head(&info, MSG_PeerPostFileInfo, ids, ids.diff);
    VeskP2pDataRec* range = info.add_datarec();
    range->set_offset(0);
    range->set_len(kSize);
    handle(creator, kLinkData1, info.SerializeAsString());
    std::vector<std::pair<int64_t, int64_t>> asked;
    for (const RecordingSink::Pushed& p : creator_sink.pushes) {
      VeskMsgPeerGetData get;
      EXPECT_EQ(p.code, MSG_PeerGetData);
      if (get.ParseFromString(p.message)) asked.emplace_back(get.offset(), get.len());
    }
    creator_sink.pushes.clear();
    return asked;
  };
  auto length_of = [&](int piece) { return piece == kPieces - 1 ? kTail : kBlock; };
  // Each piece's right content is its own letter, so a wrong answer that got stored would show in
  // the final comparison.
  auto right = [&](int piece) { return std::string(length_of(piece), 'A' + piece); };
  std::vector<std::pair<int64_t, int64_t>> every;
  for (int piece = 0; piece < kPieces; ++piece)
    every.emplace_back(piece * kBlock, length_of(piece));
  EXPECT_EQ(offer(), every) << "every piece asked at once";

  auto answer = [&](int64_t file_id, int64_t offset, const std::string& data) {
    VeskMsgPeerPostData m;
    Head(&m, MSG_PeerPostData, ids, file_id);
    m.set_offset(offset);
    m.set_data(data);
    m.set_toserver(0);
    return m.SerializeAsString();
  };
  struct Sent {
    const char* what;
    int64_t session;
    std::string message;
  };
  // Piece 7 is left out of the good answers, so the version stays incomplete.
  const int64_t kLost = 7;
  // The bad answers: one byte short, off the block grid, under the master's id instead of the
  // diff's, and from a client outside the group. Each still gets VESK2_SUCCESS, as the loop below
  // checks, but none is stored.
  std::vector<Sent> sent = {
      {"the tail first", creator, answer(ids.diff, (kPieces - 1) * kBlock, right(kPieces - 1))},
      {"a piece one byte short", creator,
       answer(ids.diff, 3 * kBlock, std::string(kBlock - 1, 'x'))},
      {"a piece off the grid", creator, answer(ids.diff, 100, std::string(kBlock, 'x'))},
      {"a piece under the master's id", creator,
       answer(ids.file, 5 * kBlock, std::string(kBlock, 'x'))},
      {"a piece from outside the group", outsider,
       answer(ids.diff, 4 * kBlock, std::string(kBlock, 'x'))},
  };
  for (int piece = kPieces - 2; piece >= 0; --piece) {
    if (piece != kLost)
      sent.push_back(
          {"the rest backwards", creator, answer(ids.diff, piece * kBlock, right(piece))});
  }
  // Piece 0 is already stored, so this 'x' answer must not replace it.
  sent.push_back({"a second answer of a stored piece", creator,
                  answer(ids.diff, 0, std::string(kBlock, 'x'))});
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(StatusOf(handle(s.session, kLinkData3, s.message)), VESK2_SUCCESS);
    EXPECT_EQ(reader_sink.TakeCodes(), std::vector<int>{}) << "one piece is still missing";
  }

  // A reader wants the file: what is stored goes out, the lost piece waits
  // and is asked again, alone.
  for (size_t i = 0; i < 8; ++i) server_->PushAnswered(reader, "");
  VeskCmdPeerGetFile get;
  Head(&get, CMD_PeerGetFile, ids, ids.diff);
  get.set_offset(0);
  get.set_len(kSize);
  // The reader's ask makes the server query the creator again, and the creator's offer now brings
  // back a request for piece 7 alone.
  EXPECT_EQ(StatusOf(handle(reader, kLinkControl1, get.SerializeAsString())), VESK2_SUCCESS);
  EXPECT_EQ(creator_sink.TakeCodes(), std::vector<int>{MSG_PeerQueryFile});
  EXPECT_EQ(offer(), (std::vector<std::pair<int64_t, int64_t>>{{kLost * kBlock, kBlock}}));
  // The last piece completes the version: the reader gets every piece and MSG_SetVersion.
  handle(creator, kLinkData3, answer(ids.diff, kLost * kBlock, right(kLost)));

  std::map<int64_t, std::string> received;
  bool told = false;
  for (const RecordingSink::Pushed& p : reader_sink.pushes) {
    if (p.code == MSG_SetVersion) told = true;
    VeskMsgPeerPostData piece;
    if (p.code == MSG_PeerPostData && piece.ParseFromString(p.message)) {
      received[piece.offset()] = piece.data();
    }
  }
  EXPECT_TRUE(told) << "the version is complete";
  // All 13 offsets arrived, each with its right letter.
  ASSERT_EQ(received.size(), static_cast<size_t>(kPieces));
  for (int piece = 0; piece < kPieces; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(received[piece * kBlock], right(piece)) << "only the right answer was stored";
  }
}

// Stored pieces go out a window at a time: the next as the client answers
// one, and a remove request drops those not sent yet.
TEST_F(SimServerTest, StoredPiecesGoOutAsTheClientAnswers) {
  RecordingSink sink;
  const int64_t session = Attach("demo", "pc1", &sink);
  Ids ids;
  VeskCmdMount mount;
  ASSERT_TRUE(mount.ParseFromString(sink.pushes[1].message));
  ids.group = mount.groupid();
  // 40 pieces of 262144 bytes, written by the control line so that the server holds all the data.
  constexpr int64_t kPieces = 40;
  ASSERT_EQ(server_->Control("write demo big.bin " + std::to_string(kPieces * 262144) + " 7"),
            "ok");
  const std::string id = server_->Control("id demo big.bin");
  ASSERT_EQ(id.rfind("id ", 0), 0u) << id;
  ids.file = std::stoll(id.substr(3));
  VeskCmdGetDiffFiles list;
  Head(&list, CMD_GetDiffFiles, ids);
  list.set_type(1);
  list.add_masterfiles()->set_fileid(ids.file);
  VeskRetGetDiffFiles diffs;
  ASSERT_TRUE(diffs.ParseFromString(
      server_->Handle(session, kLinkControl1, list.SerializeAsString()).reply));
  ASSERT_EQ(diffs.files_size(), 1);
  ASSERT_EQ(diffs.files(0).difffiles_size(), 1);
  ids.diff = diffs.files(0).difffiles(0).id();
  // What was pushed so far is answered: the window starts empty.
  for (size_t i = 0; i < sink.pushes.size(); ++i) server_->PushAnswered(session, "");
  sink.TakeCodes();

  VeskCmdPeerGetFile get;
  Head(&get, CMD_PeerGetFile, ids, ids.diff);
  get.set_offset(0);
  get.set_len(kPieces * 262144);
  ASSERT_EQ(StatusOf(server_->Handle(session, kLinkControl1, get.SerializeAsString()).reply),
            VESK2_SUCCESS);
  std::vector<int64_t> offsets;
  // Every push must be a full-block piece; the offsets are gathered in push order.
  auto take = [&] {
    for (const RecordingSink::Pushed& p : sink.pushes) {
      VeskMsgPeerPostData m;
      ASSERT_EQ(p.code, MSG_PeerPostData);
      ASSERT_TRUE(m.ParseFromString(p.message));
      EXPECT_EQ(m.data().size(), 262144u);
      offsets.push_back(m.offset());
    }
    sink.pushes.clear();
  };
  take();
  const size_t window = offsets.size();
  ASSERT_GT(window, 0u);
  // The window holds more than none and fewer than all 40.
  ASSERT_LT(window, static_cast<size_t>(kPieces));
  // One answer frees one slot, and exactly one more piece goes out.
  server_->PushAnswered(session, "");
  take();
  EXPECT_EQ(offsets.size(), window + 1);
  // Pieces go out in file order: the ith at offset i * 262144.
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], int64_t{262144} * i);

  VeskCmdPeerRemoveRequest remove;
  Head(&remove, CMD_PeerRemoveRequest, ids, ids.diff);
  ASSERT_EQ(StatusOf(server_->Handle(session, kLinkControl1, remove.SerializeAsString()).reply),
            VESK2_SUCCESS);
  // After the remove request, answering a whole window pushes nothing new.
  for (size_t i = 0; i < window; ++i) server_->PushAnswered(session, "");
  take();
  EXPECT_EQ(offsets.size(), window + 1) << "the dropped pieces stay away";
}


// A creator and a reader of the "demo" drive, and the pull of a large
// version the creator made, as the server sees it.
class PullAgainTest : public SimServerTest {
 protected:
  static constexpr int64_t kBlock = 262144;
  static constexpr int kPieces = 13;
  static constexpr int64_t kTail = 1000;
  static constexpr int64_t kSize = (kPieces - 1) * kBlock + kTail;  // just over 3 MiB

  // Links `client` as a reconnect, with a fresh sink.
  int64_t Relink(const std::string& client, std::unique_ptr<RecordingSink>* sink) {
    // The old sink lives until the new link has replaced the old one.
    auto fresh = std::make_unique<RecordingSink>();
    int64_t session = 0;
    // Attach drops the old session's sink, which *sink still holds at this point.
    EXPECT_EQ(server_->Attach("demo", client, true, fresh.get(), &session), kVeskOk);
    *sink = std::move(fresh);
    return session;
  }
  std::string Handle(int64_t session, uint8_t channel, const std::string& message) {
    const ServerAnswer answer = server_->Handle(session, channel, message);
    server_->AnswerSent();
    return answer.reply;
  }
  // The drive's tree, as a client asks for it once its drive is mounted.
  void AskTree(int64_t session) {
    VeskCmdGetDirTree2 tree;
    Head(&tree, CMD_GetDirTree2, ids_);
    // A link's first tree ask is when the server asks the creator again for its unfinished
    // versions, as the tests below show.
    ASSERT_EQ(StatusOf(Handle(session, kLinkControl1, tree.SerializeAsString())), VESK2_SUCCESS);
  }
  // A new file `name` and its first version of kSize bytes, made by the
  // creator; the server's query for it taken from the sink.
  void MakeVersion(const std::string& name, const std::string& file_uuid,
                   const std::string& diff_uuid) {
    VeskRetCreateFile file;
    ASSERT_TRUE(file.ParseFromString(
        Handle(creator_, kLinkControl1, Create(ids_, file_uuid.c_str(), name, ids_.root, 0x20))));
    ids_.file = file.cmdhead().fileid();
    VeskCmdCreateDiffFile create;
    ASSERT_TRUE(create.ParseFromString(DiffCreate(ids_, kSize, 0)));
    create.mutable_cmdhead()->set_fileuuid(diff_uuid);
    VeskRetCreateDiffFile diff;
    ASSERT_TRUE(diff.ParseFromString(Handle(creator_, kLinkControl1, create.SerializeAsString())));
    ids_.diff = diff.cmdhead().fileid();
    // The server's query for the new version goes to the creator at once and is taken here.
    ASSERT_EQ(creator_sink_->TakeCodes(), std::vector<int>{MSG_PeerQueryFile});
  }
  // The file ids of the queries pushed to the creator since last taken.
  std::vector<int64_t> TakeQueries() {
    std::vector<int64_t> files;
    for (const RecordingSink::Pushed& p : creator_sink_->pushes) {
      VeskMsgPeerQueryFile query;
      // Only queries are kept; every other push is discarded along with them.
      if (p.code == MSG_PeerQueryFile && query.ParseFromString(p.message)) {
        files.push_back(query.cmdhead().fileid());
      }
    }
    creator_sink_->pushes.clear();
    return files;
  }
  // The creator offers the whole file; the offsets the server asks for.
  std::vector<int64_t> Offer() {
    VeskMsgPeerPostFileInfo info;
    Head(&info, MSG_PeerPostFileInfo, ids_, ids_.diff);
    VeskP2pDataRec* range = info.add_datarec();
    range->set_offset(0);
    range->set_len(kSize);
    Handle(creator_, kLinkData1, info.SerializeAsString());
    std::vector<int64_t> asked;
    for (const RecordingSink::Pushed& p : creator_sink_->pushes) {
      VeskMsgPeerGetData get;
      // The offsets asked for, in push order.
      if (p.code == MSG_PeerGetData && get.ParseFromString(p.message)) asked.push_back(get.offset());
    }
    creator_sink_->pushes.clear();
    return asked;
  }
  void Answer(int piece) {
    VeskMsgPeerPostData m;
    Head(&m, MSG_PeerPostData, ids_, ids_.diff);
    m.set_offset(piece * kBlock);
    // A piece holds its own letter; the tail holds kTail bytes.
    m.set_data(std::string(piece == kPieces - 1 ? kTail : kBlock, 'A' + piece));
    m.set_toserver(0);
    EXPECT_EQ(StatusOf(Handle(creator_, kLinkData3, m.SerializeAsString())), VESK2_SUCCESS);
  }
  // Block offsets of the pieces from `from` up to, but not including, `to`.
  static std::vector<int64_t> Offsets(int from, int to) {
    std::vector<int64_t> offsets;
    for (int piece = from; piece < to; ++piece) offsets.push_back(piece * kBlock);
    return offsets;
  }
  void LinkBoth() {
    // Both clients relink as reconnects and ask for their trees, so the first-ask handling is
    // spent before a test starts.
    reader_ = Relink("pc2", &reader_sink_);
    creator_ = Relink("pc1", &creator_sink_);
    AskTree(reader_);
    AskTree(creator_);
    reader_sink_->pushes.clear();
    creator_sink_->pushes.clear();
  }
  void SetUp() override {
    SimServerTest::SetUp();
    RecordingSink first;
    // A first, non-reconnect link gives the ids; LinkBoth then replaces this session while `first`
    // still lives.
    Attach("demo", "pc1", &first);
    VeskCmdMount mount;
    ASSERT_TRUE(mount.ParseFromString(first.pushes[1].message));
    ids_.group = mount.groupid();
    ids_.root = mount.rootid();
    LinkBoth();
  }

  Ids ids_;
  int64_t creator_ = 0;
  int64_t reader_ = 0;
  std::unique_ptr<RecordingSink> creator_sink_;
  std::unique_ptr<RecordingSink> reader_sink_;
};

// The server dies while it pulls a version: after its restart the creator's
// first tree request asks it again for exactly the pieces not stored, and
// the version reaches the reader with no reader asking for it.
TEST_F(PullAgainTest, AVersionWhosePullTheServersDeathCutShortIsAskedOfItsCreatorAgain) {
  MakeVersion("big.bin", kFileUuid, kDiffUuid);
  ASSERT_EQ(Offer(), Offsets(0, kPieces));
  // Five of the 13 pieces are stored before the server dies.
  for (int piece = 0; piece < 5; ++piece) Answer(piece);

  server_.reset();  // what it committed stays; what it awaited is gone
  // The new server opens the same database, without the pieces it was waiting for.
  server_ = std::make_unique<SimServer>(dir_);
  reader_ = Relink("pc2", &reader_sink_);
  creator_ = Relink("pc1", &creator_sink_);
  reader_sink_->pushes.clear();
  creator_sink_->pushes.clear();
  // The reader's tree ask queries nobody; only the creator's first ask does, and only once per
  // link.
  AskTree(reader_);
  EXPECT_EQ(reader_sink_->TakeCodes(), std::vector<int>{}) << "only the creator is asked";
  EXPECT_EQ(TakeQueries(), std::vector<int64_t>{}) << "not before the creator asks a tree";
  AskTree(creator_);
  EXPECT_EQ(TakeQueries(), std::vector<int64_t>{ids_.diff});
  AskTree(creator_);
  EXPECT_EQ(TakeQueries(), std::vector<int64_t>{}) << "once per link";
  // Only pieces 5 to 12, the ones never stored, are asked for.
  EXPECT_EQ(Offer(), Offsets(5, kPieces));
  for (int piece = 5; piece < kPieces; ++piece) Answer(piece);
  const std::vector<int> told = reader_sink_->TakeCodes();
  // The version completes, and the reader is told without asking for it.
  EXPECT_EQ(told, std::vector<int>{MSG_SetVersion});
}

// Which versions a creator that links again is asked for.
TEST_F(PullAgainTest, OnlyTheCreatorsUnfinishedCurrentVersionsAreAskedAgain) {
  struct Case {
    const char* what;
    int answered;     // pieces answered before the link ends
    bool superseded;  // another device writes a newer full copy meanwhile
    bool asked_again;
  };
  // Versions that are complete, or superseded by a quiet 10-byte write of a newer full copy, are
  // not asked again.
  const Case cases[] = {
      {"nothing answered", 0, false, true},
      {"most answered", kPieces - 1, false, true},
      {"all answered: complete", kPieces, false, false},
      {"superseded by a newer full copy", 3, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n) + ".bin";
    const std::string file_uuid = "f00000000000000000000000000002" + std::to_string(10 + n);
    const std::string diff_uuid = "e00000000000000000000000000002" + std::to_string(10 + n);
    ++n;
    MakeVersion(name, file_uuid, diff_uuid);
    ASSERT_EQ(Offer(), Offsets(0, kPieces));
    for (int piece = 0; piece < c.answered; ++piece) Answer(piece);
    if (c.superseded) {
      ASSERT_EQ(server_->Control("write demo " + name + " 10 3 quiet"), "ok");
    }
    // The link ends with the rest of the answers: the server itself lives
    // on, and must not wait for what was asked of the old link.
    creator_ = Relink("pc1", &creator_sink_);
    creator_sink_->pushes.clear();
    AskTree(creator_);
    const std::vector<int64_t> queries = TakeQueries();
    EXPECT_EQ(queries, c.asked_again ? std::vector<int64_t>{ids_.diff} : std::vector<int64_t>{});
    if (c.asked_again) {
      // Only the pieces not yet answered are asked for.
      EXPECT_EQ(Offer(), Offsets(c.answered, kPieces));
    }
    // The remaining pieces are answered so that the next case starts with no pull outstanding.
    for (int piece = c.answered; piece < kPieces && !c.superseded; ++piece) Answer(piece);
  }
}

}  // namespace
}  // namespace vesk::sim
