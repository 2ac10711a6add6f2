/*
 * Checks the dispatcher against a table of rows. Each row builds one serialised request and gives
 * the single line its recording handler should log. Each request goes through Dispatch in a buffer
 * as large as a data channel's payload. The reply must be exactly the plain success bytes, and the
 * log must hold exactly the expected line. Other tests cover requests with no row, nested records
 * whose length is wrong, the test command's large reply, a handler that throws, malformed GUID
 * texts and a reply too large for its buffer.
 */
#include "client/channel/gui_dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {
namespace {

// The exact bytes the plain success status serialises to. Every dispatch except the test command
// must leave exactly these.
const std::string kPlainReply("\x0A\x02\x08\x00\x12\x02\x08\x00", 8);

// 32-character GUID texts and the dashed forms ConvertHead and DashedUuidText are expected to
// produce from them.
constexpr char kClient32[] = "00112233445566778899aabbccddeeff";
constexpr char kClient36[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kGroup36[] = "A0B1C2D3-0000-1111-2222-333344445555";
constexpr char kFile32[] = "FFEEDDCCBBAA99887766554433221100";
constexpr char kFile36[] = "FFEEDDCC-BBAA-9988-7766-554433221100";

// Gives every head field its own value so Describe shows each one landing in the right argument
// field. The negative client id checks the sign, and file id 0x123456789AB = 1250999896491 checks
// that no high bits are lost.
void FillHead(VeskCmdHead* head, VeskCmdCode code) {
  head->set_cmdtype(code);
  head->set_clientuuid(kClient32);
  head->set_groupuuid(kGroup36);  // already dashed: passes unchanged
  head->set_fileuuid(kFile32);
  head->set_groupid(77);
  head->set_fileid(0x123456789AB);
  head->set_containerid(1);
  head->set_cmdid(41);
  head->set_clientid(-5);
}

// Prints every GuiMsgHead field in a fixed order; compared against kHeadText.
std::string Describe(const GuiMsgHead& h) {
  return "c=" + h.client_uuid + " g=" + std::to_string(h.group_id) + "/" + h.group_uuid +
         " f=" + std::to_string(h.file_id) + "/" + h.file_uuid +
         " k=" + std::to_string(h.container_id) + " id=" + std::to_string(h.cmd_id) +
         " cl=" + std::to_string(h.client_id);
}

// What Describe prints for a head that FillHead filled, after ConvertHead has dashed the client
// and file GUIDs.
const std::string kHeadText = std::string("c=") + kClient36 + " g=77/" + kGroup36 +
                              " f=1250999896491/" + kFile36 + " k=1 id=41 cl=-5";

// Every handler writes one line describing what it was given.
GuiHandlers RecordingHandlers(std::vector<std::string>* log) {
  // Each lambda captures `log` by pointer value, so the vector must outlive every dispatch made
  // with these handlers.
  GuiHandlers h;
  auto n = [](int64_t v) { return std::to_string(v); };
  h.tell_net_speed = [=](int32_t speed) { log->push_back("speed " + n(speed)); };
  h.update_client = [=](const VeskCmdUpdateClient& m) {
    log->push_back("update " + n(m.cmdhead().cmdtype()));
  };
  h.set_drive_label = [=](int32_t group, const std::u16string& name) {
    log->push_back("label " + n(group) + " " + platform::Utf16ToUtf8(name));
  };
  h.set_group_readonly = [=](int32_t group, int32_t ro) {
    log->push_back("readonly " + n(group) + " " + n(ro));
  };
  h.proc_black_list = [=](const ProcBlackList& m) {
    // Reads procs(0), so the request must carry at least one entry; the ProcBlackList row supplies
    // one.
    log->push_back("blacklist " + n(m.procs_size()) + " " + m.procs(0).procname());
  };
  h.require_update_local_dir_tree = [=](int32_t drive, int32_t group) {
    log->push_back("refresh " + n(drive) + " " + n(group));
  };
  h.mount = [=](const VeskCmdMount& m) { log->push_back("mount " + n(m.driveno())); };
  h.user_info = [=](const VeskCmdUserInfo& m) { log->push_back("user " + n(m.clientid())); };
  h.unmount = [=](const VeskCmdUnmount& m) { log->push_back("unmount " + n(m.exitapp())); };
  h.update_local_dir_tree = [=](const VeskCmdUpdateLocalDirTree& m) {
    log->push_back("tree " + n(m.files_size()));
  };
  h.shrink_disk = [=](const VeskCmdShrinkDisk& m) { log->push_back("shrink " + n(m.driveno())); };
  h.create_history_file = [=](const CreateHistoryFileArgs& a) {
    log->push_back("history " + n(a.group_id) + " " + a.file_uuid + " " + n(a.inode_no) + " " +
                   n(a.file_id) + " " + n(a.version));
  };
  h.msg_create_file = [=](const MsgCreateFileArgs& a) {
    log->push_back("create " + Describe(a.head) + " p=" + n(a.parent_id) + "/" + a.parent_uuid +
                   " " + platform::Utf16ToUtf8(a.file_name) + " fs=" + n(a.fs_flags) +
                   " vf=" + n(a.vesk_flags) + " t=" + n(a.creation_time) + "," + n(a.access_time) +
                   "," + n(a.write_time) + "," + n(a.change_time) + " size=" + n(a.file_size) +
                   " v=" + n(a.version) + " key=" + n(a.key));
  };
  h.msg_delete_file = [=](const GuiMsgHead& head) { log->push_back("delete " + Describe(head)); };
  h.msg_rename_file = [=](const MsgRenameFileArgs& a) {
    log->push_back("rename " + Describe(a.head) + " " + platform::Utf16ToUtf8(a.new_name) +
                   " p=" + n(a.parent_id));
  };
  h.msg_set_vesk_flags = [=](const MsgSetVeskFlagsArgs& a) {
    log->push_back("flags " + Describe(a.head) + " " + n(a.vesk_flags) + " " + n(a.clear_flag) +
                   " " + n(a.diff_file));
  };
  h.msg_set_acl = [=](int32_t group, const std::string& uuid) {
    log->push_back("acl " + n(group) + " " + uuid);
  };
  h.msg_set_version = [=](const MsgSetVersionArgs& a) {
    log->push_back("version " + Describe(a.head) + " " + n(a.version) + " " + n(a.size));
  };
  h.msg_file_lock = [=](const MsgFileLockArgs& a) {
    log->push_back("lock " + Describe(a.head) + " " + n(a.lock) + " " + n(a.locker_id));
  };
  h.peer_query_file = [=](const PeerQueryFileArgs& a) {
    log->push_back("query " + Describe(a.head) + " " + n(a.is_master_file) + " " + n(a.from));
  };
  h.peer_get_data = [=](const PeerGetDataArgs& a) {
    log->push_back("get " + Describe(a.head) + " " + n(a.offset) + " " + n(a.length) + " " +
                   n(a.from));
  };
  h.peer_post_data = [=](const PeerPostDataArgs& a) {
    log->push_back("post " + Describe(a.head) + " " + n(a.offset) + " " + std::string(a.data));
  };
  return h;
}

template <typename M>
std::string Bytes(const M& m) {
  // The partial form serialises even when required fields are unset, so rows need set only what
  // they check.
  return m.SerializePartialAsString();
}

struct Row {
  const char* name;
  std::function<std::string()> build;
  // An empty expected line would mean no handler runs.
  std::string expected;  // the handler's line; empty: no handler runs
};

// One row per code that HandleRow handles, in the switch's order. Values above 32 bits and
// negative values check that argument widths and signs are kept.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  rows.push_back({"TellNetSpeed",
                  [] {
                    VeskCmdTellNetSpeed m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_TellNetSpeed);
                    m.set_netspeed(66);
                    return Bytes(m);
                  },
                  "speed 66"});
  rows.push_back({"UpdateClient",
                  [] {
                    VeskCmdUpdateClient m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_UpdateClient);
                    return Bytes(m);
                  },
                  "update 120"});
  rows.push_back({"SetDriveLable",
                  [] {
                    VeskCmdSetDriveLabel m;
                    FillHead(m.mutable_cmdhead(), CMD_SetDriveLable);
                    // A non-ASCII UTF-8 name. It passes through UTF-16 to the handler and back,
                    // and must return byte for byte.
                    m.set_groupname("\xE5\x9B\xA2\xE9\x98\x9F");
                    return Bytes(m);
                  },
                  "label 77 \xE5\x9B\xA2\xE9\x98\x9F"});
  rows.push_back({"SetGroupReadonly",
                  [] {
                    VeskCmdSetGroupReadonly m;
                    FillHead(m.mutable_cmdhead(), CMD_SetGroupReadonly);
                    m.set_readonly(1);
                    return Bytes(m);
                  },
                  "readonly 77 1"});
  rows.push_back({"ProcBlackList",
                  [] {
                    ProcBlackList m;
                    FillHead(m.mutable_cmdhead(), CMD_ProcBlackList);
                    m.add_procs()->set_procname("bad.exe");
                    return Bytes(m);
                  },
                  "blacklist 1 bad.exe"});
  rows.push_back({"RequireUpdateLocalDirTree",
                  [] {
                    VeskCmdRequireUpdateLocalDirTree m;
                    FillHead(m.mutable_cmdhead(), CMD_RequireUpdateLocalDirTree);
                    m.set_driveno(99);
                    m.set_groupid(12);  // the body's group, not the head's
                    return Bytes(m);
                  },
                  "refresh 99 12"});
  rows.push_back({"Mount",
                  [] {
                    VeskCmdMount m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_Mount);
                    m.set_driveno(23);
                    return Bytes(m);
                  },
                  "mount 23"});
  rows.push_back({"UserInfo",
                  [] {
                    VeskCmdUserInfo m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_UserInfo);
                    // 1 << 40 = 1099511627776, which would be lost in a 32-bit field.
                    m.set_clientid(1LL << 40);
                    return Bytes(m);
                  },
                  "user 1099511627776"});
  rows.push_back({"Unmount",
                  [] {
                    VeskCmdUnmount m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_Unmount);
                    m.set_exitapp(1);
                    return Bytes(m);
                  },
                  "unmount 1"});
  rows.push_back({"UpdateLocalDirTree",
                  [] {
                    VeskCmdUpdateLocalDirTree m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_UpdateLocalDirTree);
                    // Two empty file records: the handler counts them, giving "tree 2".
                    m.add_files();
                    m.add_files();
                    return Bytes(m);
                  },
                  "tree 2"});
  rows.push_back({"ShrinkDisk",
                  [] {
                    VeskCmdShrinkDisk m;
                    m.mutable_cmdhead()->set_cmdtype(CMD_ShrinkDisk);
                    m.set_driveno(3);
                    return Bytes(m);
                  },
                  "shrink 3"});
  rows.push_back({"CreateHistoryFile",
                  [] {
                    VeskCmdCreateHistoryFile m;
                    FillHead(m.mutable_cmdhead(), CMD_CreateHistoryFile);
                    m.set_inodeno(314);
                    m.mutable_item()->set_version(9);
                    return Bytes(m);
                  },
                  std::string("history 77 ") + kFile36 + " 314 1250999896491 9"});
  rows.push_back({"MSG_CreateFile",
                  [] {
                    VeskMsgCreateFile m;
                    FillHead(m.mutable_cmdhead(), MSG_CreateFile);
                    m.set_filename("a\xE6\xBE\x84.txt");
                    m.set_filesize(1LL << 33);
                    // 1700000000 seconds becomes 133444736000000000, and the same value appears
                    // for all four times in the expected line.
                    m.set_ctime(1700000000);
                    m.set_fsflags(0x20);
                    m.set_veskflags(-1);
                    m.set_key(-2);
                    m.set_parentuuid(kClient32);
                    m.set_parentid(8);
                    m.set_version(3);
                    // Set on purpose but absent from MsgCreateFileArgs, so it does not appear in
                    // the expected line.
                    m.set_lockerid(5);
                    return Bytes(m);
                  },
                  "create " + kHeadText + " p=8/" + kClient36 +
                      " a\xE6\xBE\x84.txt fs=32 vf=-1 "
                      "t=133444736000000000,133444736000000000,133444736000000000,"
                      "133444736000000000 size=8589934592 v=3 key=-2"});
  rows.push_back({"MSG_DeleteFile",
                  [] {
                    VeskMsgDeleteFile m;
                    FillHead(m.mutable_cmdhead(), MSG_DeleteFile);
                    // The body's file name is not passed on; only the head reaches the handler.
                    m.set_filename("ignored");
                    return Bytes(m);
                  },
                  "delete " + kHeadText});
  rows.push_back({"MSG_RenameFile",
                  [] {
                    VeskMsgRenameFile m;
                    FillHead(m.mutable_cmdhead(), MSG_RenameFile);
                    m.set_newname("new name");
                    m.set_parentid(-9);
                    // The old name is not carried into MsgRenameFileArgs.
                    m.set_oldname("old");
                    return Bytes(m);
                  },
                  "rename " + kHeadText + " new name p=-9"});
  rows.push_back({"MSG_SetVeskFlags",
                  [] {
                    VeskMsgSetVeskFlags m;
                    FillHead(m.mutable_cmdhead(), MSG_SetVeskFlags);
                    // A wire value, read back as it came: the decoding is checked.
                    m.set_veskflags(0x40);
                    m.set_clearflag(1);
                    m.set_difffile(1);
                    return Bytes(m);
                  },
                  "flags " + kHeadText + " 64 1 1"});
  rows.push_back({"MSG_SetAcl",
                  [] {
                    VeskCmdSetAcl m;
                    FillHead(m.mutable_cmdhead(), MSG_SetAcl);
                    // One ACE is added, but the handler receives only the head's group id and
                    // dashed group GUID.
                    m.add_veskaces();
                    return Bytes(m);
                  },
                  std::string("acl 77 ") + kGroup36});
  rows.push_back({"MSG_SetVersion",
                  [] {
                    VeskMsgSetVersion m;
                    FillHead(m.mutable_cmdhead(), MSG_SetVersion);
                    m.set_version(12);
                    m.set_size(4096);
                    return Bytes(m);
                  },
                  "version " + kHeadText + " 12 4096"});
  rows.push_back({"MSG_FileLock",
                  [] {
                    VeskMsgFileLock m;
                    FillHead(m.mutable_cmdhead(), MSG_FileLock);
                    m.set_lock(1);
                    m.set_lockerid(1LL << 35);
                    return Bytes(m);
                  },
                  "lock " + kHeadText + " 1 34359738368"});
  rows.push_back({"MSG_PeerQueryFile",
                  [] {
                    VeskMsgPeerQueryFile m;
                    FillHead(m.mutable_cmdhead(), MSG_PeerQueryFile);
                    m.set_ismasterfile(1);
                    // The handler logs the enum's number, which the expectation gives as 3.
                    m.set_from(server);
                    return Bytes(m);
                  },
                  "query " + kHeadText + " 1 3"});
  rows.push_back({"MSG_PeerGetData",
                  [] {
                    VeskMsgPeerGetData m;
                    FillHead(m.mutable_cmdhead(), MSG_PeerGetData);
                    m.set_offset(1LL << 18);
                    m.set_len(1LL << 18);
                    // The peer id is not carried into PeerGetDataArgs. `relay` logs as 1.
                    m.set_peerid(4);
                    m.set_from(relay);
                    return Bytes(m);
                  },
                  "get " + kHeadText + " 262144 262144 1"});
  rows.push_back({"MSG_PeerPostData",
                  [] {
                    VeskMsgPeerPostData m;
                    FillHead(m.mutable_cmdhead(), MSG_PeerPostData);
                    m.set_offset(512);
                    m.set_data("payload");
                    return Bytes(m);
                  },
                  "post " + kHeadText + " 512 payload"});
  return rows;
}

// Dispatches `request` in a buffer as large as a data channel's payload room.
std::string Dispatch(GuiDispatcher* dispatcher, const std::string& request,
                     size_t capacity = 4194304 - 10) {
  // The buffer starts zeroed; the request occupies its first bytes, and the reply is written over
  // them.
  std::vector<uint8_t> place(capacity);
  std::copy(request.begin(), request.end(), place.begin());
  // A value no real reply length here has, so every expectation also shows that Dispatch set
  // *reply_length.
  uint32_t reply_length = 12345;
  EXPECT_EQ(dispatcher->Dispatch(place.data(), static_cast<uint32_t>(request.size()), capacity,
                                 &reply_length),
            kVeskOk);
  return std::string(place.begin(), place.begin() + reply_length);
}

TEST(GuiDispatcherTest, EveryRowCallsItsHandlerAndAnswersPlainSuccess) {
  // A fresh dispatcher and log for each row, so the log can hold only that row's single line.
  for (const Row& row : Rows()) {
    std::vector<std::string> log;
    GuiDispatcher dispatcher;
    // Replaces the whole table, so every code has a recording handler.
    dispatcher.UpdateHandlers([&](GuiHandlers& h) { h = RecordingHandlers(&log); });
    EXPECT_EQ(Dispatch(&dispatcher, row.build()), kPlainReply) << row.name;
    EXPECT_EQ(log, std::vector<std::string>{row.expected}) << row.name;
  }
}

TEST(GuiDispatcherTest, RowsWithoutHandlerAnswerAndDoNothingElse) {
  // The default table has only empty handlers, so each row returns before parsing yet still gets
  // the plain reply.
  GuiDispatcher dispatcher;  // no handler registered
  for (const Row& row : Rows()) {
    EXPECT_EQ(Dispatch(&dispatcher, row.build()), kPlainReply) << row.name;
  }
}

TEST(GuiDispatcherTest, MessagesWithoutRowAnswerPlainSuccessOnly) {
  std::vector<std::string> log;
  GuiDispatcher dispatcher;
  dispatcher.UpdateHandlers([&](GuiHandlers& h) { h = RecordingHandlers(&log); });
  VeskCmdSendStatusMsg status;  // the client's own report, arriving back
  status.mutable_cmdhead()->set_cmdtype(CMD_SendStatusMsg);
  const std::string unknown_code("\x0A\x03\x08\x8F\x4E", 5);  // code 9999
  const std::string cases[] = {
      "",                                  // nothing at all reads as CMD_Status
      status.SerializeAsString(),          // 205 has no row
      unknown_code,                        // unknown code
      std::string("\x12\x02\x08\x00", 4),  // no head
      std::string("\x0A\x05\x08", 3),      // truncated head
      std::string(300, '\xFF'),            // garbage
  };
  for (const std::string& request : cases) {
    EXPECT_EQ(Dispatch(&dispatcher, request), kPlainReply);
  }
  // None of these requests may reach any handler.
  EXPECT_TRUE(log.empty());
}

// A message whose outer fields are sound but one of whose nested records
// states a length past its own bytes: the code reads, the message does not.
TEST(GuiDispatcherTest, MessagesWithANestedLengthThatLiesReachNoHandler) {
  // A file record whose Name states 200 bytes and holds 5.
  std::string record;
  {
    VeskFile file;
    file.set_id(7);
    file.set_parentid(1);
    record = file.SerializeAsString() + std::string("\x12\xC8\x01short", 8);
  }
  // `message` with one more field `field` (a sub-message) holding the record.
  auto with_record = [&](std::string message, uint32_t field) {
    // Writes the field key as a varint, seven bits at a time. Field 20 gives key 162, written as
    // 0xA2 0x01. Field 11 gives 90, one byte.
    for (uint32_t tag = field << 3 | 2; tag != 0; tag >>= 7) {
      message.push_back(static_cast<char>((tag & 0x7F) | (tag > 0x7F ? 0x80 : 0)));
    }
    // The length is written as a single byte, so the record must stay under 128 bytes.
    message.push_back(static_cast<char>(record.size()));
    return message + record;
  };
  VeskCmdUpdateLocalDirTree tree;
  tree.mutable_cmdhead()->set_cmdtype(CMD_UpdateLocalDirTree);
  VeskCmdMount mount;
  mount.mutable_cmdhead()->set_cmdtype(CMD_Mount);
  VeskCmdCreateHistoryFile history;
  history.mutable_cmdhead()->set_cmdtype(CMD_CreateHistoryFile);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"pushed tree", with_record(tree.SerializeAsString(), 11)},     // Files
      {"mount", with_record(mount.SerializeAsString(), 20)},          // Files
      {"history copy", with_record(history.SerializeAsString(), 4)},  // Item
  };
  std::vector<std::string> log;
  GuiDispatcher dispatcher;
  dispatcher.UpdateHandlers([&](GuiHandlers& h) { h = RecordingHandlers(&log); });
  for (const auto& c : cases) {
    EXPECT_EQ(Dispatch(&dispatcher, c.bytes), kPlainReply) << c.name;
  }
  // Each case still got the plain reply above, but none reached a handler.
  EXPECT_EQ(log, std::vector<std::string>{});
}

TEST(GuiDispatcherTest, TestCommandGetsTestReply) {
  VeskCmdTest test;
  test.mutable_cmdhead()->set_cmdtype(CMD_Test);
  test.set_name("t");
  GuiDispatcher dispatcher;
  const std::string reply = Dispatch(&dispatcher, test.SerializeAsString());
  // 196608 'A' bytes (0x30000) plus 8 leading bytes gives 196616.
  ASSERT_EQ(reply.size(), 196616u);
  EXPECT_EQ(reply.substr(0, 8), std::string("\x0A\x02\x08\x06\x1A\x80\x80\x0C", 8));
  // From byte 8 on, the reply may hold nothing but the filler.
  EXPECT_EQ(reply.find_first_not_of('A', 8), std::string::npos);
}

TEST(GuiDispatcherTest, ThrowingHandlerStillGetsPlainReply) {
  GuiDispatcher dispatcher;
  dispatcher.UpdateHandlers([](GuiHandlers& h) {
    // Only `unmount` is set; the exception must be caught inside the dispatcher.
    h.unmount = [](const VeskCmdUnmount&) { throw std::runtime_error("unmount failed"); };
  });
  VeskCmdUnmount m;
  m.mutable_cmdhead()->set_cmdtype(CMD_Unmount);
  // The throw is caught in CallHandler, so the reply is unchanged.
  EXPECT_EQ(Dispatch(&dispatcher, m.SerializeAsString()), kPlainReply);
}

TEST(GuiDispatcherTest, MalformedUuidTextReachesHandlerEmpty) {
  std::vector<std::string> log;
  GuiDispatcher dispatcher;
  dispatcher.UpdateHandlers([&](GuiHandlers& h) {
    h.msg_delete_file = [&](const GuiMsgHead& head) {
      log.push_back(head.client_uuid + "|" + head.group_uuid + "|" + head.file_uuid);
    };
  });
  VeskMsgDeleteFile m;
  m.mutable_cmdhead()->set_cmdtype(MSG_DeleteFile);
  m.mutable_cmdhead()->set_clientuuid("0011");                                // short
  m.mutable_cmdhead()->set_groupuuid("0011223344556677889900112233445Z");     // not hex
  m.mutable_cmdhead()->set_fileuuid("00112233x4455-6677-8899-aabbccddeeff");  // dash misplaced
  Dispatch(&dispatcher, m.SerializeAsString());
  // All three texts fail conversion, so each arrives as an empty string.
  EXPECT_EQ(log, std::vector<std::string>{"||"});
}

TEST(GuiDispatcherTest, ReplyThatDoesNotFitIsNotWritten) {
  VeskCmdTest test;
  test.mutable_cmdhead()->set_cmdtype(CMD_Test);
  GuiDispatcher dispatcher;
  // 1000 bytes cannot hold the 196616-byte test reply. WriteReply sets the length to 0, so the
  // reply read back is empty.
  EXPECT_EQ(Dispatch(&dispatcher, test.SerializePartialAsString(), 1000), "");
}

}  // namespace
}  // namespace vesk::client
