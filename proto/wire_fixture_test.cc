// Hand-encoded wire fixtures of the messages that the client builds or reads
// on its main road. The bytes were worked out from the field numbers and
// types of the protocol's message tables, not from VeskCmd.proto, so a wrong
// number, type or label in the schema fails here. Each fixture is checked
// both ways: the message built with the generated setters serialises to
// exactly these bytes, and these bytes parse back to that message with no
// byte left over as an unknown field.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "proto/wire_test_util.h"

namespace vesk {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// One wire fixture: a message that has been filled through its generated setters, paired with the
// exact bytes the hand encoding says it must serialise to. Both tests in WireFixtureTest check
// this pair, once in each direction.
struct Fixture {
  // Becomes the suffix of the parameterised test's name through the generator passed to
  // INSTANTIATE_TEST_SUITE_P. It must be unique across the table and hold only letters, digits and
  // underscores. That is why the reused SetAcl case is spelt "VeskCmdSetAcl_as_MSG_SetAcl".
  std::string name;
  // Held through the Message base, so one vector can carry every concrete message type. The tests
  // call New(), GetDescriptor() and GetReflection() on it to get back to the concrete type.
  std::shared_ptr<const Message> expected;
  // Raw wire bytes, produced by HexToBytes from the spaced hex text. It is not hex.
  std::string wire;
};

// T must be given explicitly because nothing in the arguments names it. Fill is deduced from the
// lambda, which receives a T& so it can call that type's own setters.
template <typename T, typename Fill>
Fixture Make(const char* name, Fill fill, const char* hex) {
  // Starts from a default-constructed message. Only the fields the lambda sets are present, so
  // only they appear on the wire.
  auto message = std::make_shared<T>();
  fill(*message);
  // The shared_ptr<T> converts to shared_ptr<const Message> here. The hex is turned into bytes
  // once, when the table is first built.
  return {name, std::move(message), HexToBytes(hex)};
}

// Builds the table on first call and returns the same vector every time after.
// INSTANTIATE_TEST_SUITE_P's Range, its name generator and each test body all index into it by
// position.
const std::vector<Fixture>& Fixtures() {
  // Heap-allocated and never freed, so the vector outlives every test and static destructor.
  // Initialisation of a function-local static happens once, even if several threads make the first
  // call.
  static const auto* fixtures = new std::vector<Fixture>{
      Make<VeskRetStatus>(
          "VeskRetStatus",
          [](VeskRetStatus& m) {
            // CMD_Status is set even though it encodes as 0. A field set through its setter is
            // present and is written ("08 00"); a field left unset costs no bytes.
            m.mutable_cmdhead()->set_cmdtype(CMD_Status);
            m.mutable_status()->set_status(VESK2_SUCCESS);
          },
          "0a 02 "  // 1 CmdHead, 2 bytes
          "08 00 "  //   1 CmdType 0
          "12 02 "  // 2 Status, 2 bytes
          "08 00 "  //   1 Status 0
          ),
      Make<VeskCmdCreateFile>(
          "VeskCmdCreateFile",
          [](VeskCmdCreateFile& m) {
            // The head is filled through a pointer to the nested message. Its length prefix counts
            // the encoded bytes of the fields set in it: 2+2+5+6+2+3+2+4 = 26, which gives "0a
            // 1a".
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_CreateFile);
            h->set_msgtype(MSG_TYPE_Rpc);
            h->set_groupuuid("grp");
            h->set_fileuuid("file");
            h->set_groupid(7);
            // 300 is wider than seven bits, so it takes two varint bytes. The low seven bits 0x2c
            // get the continuation bit to make 0xac, and 300>>7 = 2 follows as 0x02.
            h->set_fileid(300);
            // A sent zero still costs its tag and value ("70 00"). This keeps ContainerID 0
            // distinguishable from a head with no ContainerID.
            h->set_containerid(0);
            // 32767 is 0x7fff. Two full groups of seven bits each carry a continuation bit (ff
            // ff), and the remaining bit 1 ends the varint as 01.
            h->set_serviceid(32767);
            m.set_filename("a.txt");
            m.set_filesize(5);
            // 1700000000 needs 31 bits, so the varint takes five bytes.
            m.set_ctime(1700000000);
            m.set_fsflags(0x20);
            // A negative int32 is sign-extended to 64 bits before varint encoding. INT32_MIN
            // therefore takes the full ten bytes instead of five.
            m.set_veskflags(INT32_MIN);
            // INT64_MAX has 63 significant bits, so it takes nine seven-bit groups. The last group
            // is 0x7f with no continuation bit.
            m.set_key(INT64_MAX);
            m.set_parentuuid("par");
            // -1 as a 64-bit varint sets every bit: nine ff bytes and a final 01.
            m.set_parentid(-1);
            m.set_version(0);
            m.set_inodeno(17);
            // Field 11 of this message is never set, so the tags jump from 10 to 12 (0x60 = 12<<3
            // | 0) and the encoding shows no gap bytes.
            m.set_parentinodeno(2);
          },
          "0a 1a "                             // 1 CmdHead, 26 bytes
          "08 0c "                             //   1 CmdType 12
          "20 01 "                             //   4 MsgType 1
          "32 03 67 72 70 "                    //   6 GroupUUID "grp"
          "42 04 66 69 6c 65 "                 //   8 FileUUID "file"
          "48 07 "                             //   9 GroupID 7
          "58 ac 02 "                          //   11 FileID 300
          "70 00 "                             //   14 ContainerID 0
          "78 ff ff 01 "                       //   15 ServiceID 32767
          "12 05 61 2e 74 78 74 "              // 2 FileName "a.txt"
          "18 05 "                             // 3 FileSize 5
          "20 80 e2 cf aa 06 "                 // 4 CTime 1700000000
          "28 20 "                             // 5 FsFlags 32
          "30 80 80 80 80 f8 ff ff ff ff 01 "  // 6 VeskFlags -2147483648
          "38 ff ff ff ff ff ff ff ff 7f "     // 7 Key 9223372036854775807
          "42 03 70 61 72 "                    // 8 ParentUUID "par"
          "48 ff ff ff ff ff ff ff ff ff 01 "  // 9 ParentID -1
          "50 00 "                             // 10 Version 0
          "60 11 "                             // 12 InodeNo 17
          "68 02 "                             // 13 ParentInodeNo 2
          ),
      Make<VeskRetCreateFile>(
          "VeskRetCreateFile",
          [](VeskRetCreateFile& m) {
            // mutable_cmdhead() is called once per setter here. The first call creates the head
            // and later calls return that same head, so both fields land in one four-byte head.
            m.mutable_cmdhead()->set_cmdtype(CMD_CreateFile);
            m.mutable_cmdhead()->set_msgtype(MSG_TYPE_RpcRet);
            m.mutable_status()->set_status(VESK2_SUCCESS);
            m.set_dataserviceid(5);
            m.set_dataserviceuuid("ds");
            m.set_inodeno(17);
            m.set_parentinodeno(2);
          },
          "0a 04 "        // 1 CmdHead, 4 bytes
          "08 0c "        //   1 CmdType 12
          "20 02 "        //   4 MsgType 2
          "12 02 "        // 2 Status, 2 bytes
          "08 00 "        //   1 Status 0
          "18 05 "        // 3 DataServiceID 5
          "22 02 64 73 "  // 4 DataServiceUUID "ds"
          "28 11 "        // 5 InodeNo 17
          "30 02 "        // 6 ParentInodeNo 2
          ),
      Make<VeskMsgCreateFile>(
          "VeskMsgCreateFile",
          [](VeskMsgCreateFile& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            // The 1000-range code of the Msg variant goes in the same CmdType field as the CMD
            // codes. 1001 encodes as e9 07: low seven bits 0x69 with the continuation bit, then
            // 1001>>7 = 7.
            h->set_cmdtype(MSG_CreateFile);
            h->set_msgtype(MSG_TYPE_Msg);
            h->set_groupuuid("grp");
            h->set_fileuuid("file");
            h->set_groupid(7);
            h->set_fileid(301);
            h->set_clientuuid("client-b");
            // String fields go on the wire as their bytes. The length prefix counts bytes, not
            // characters: two three-byte UTF-8 characters plus ".docx" give 11 (0x0b).
            m.set_filename("\xe9\xa1\xb9\xe7\x9b\xae.docx");
            // FileSize 0 is set and therefore sent ("18 00"), unlike the fields this fixture
            // leaves untouched.
            m.set_filesize(0);
            m.set_ctime(1700000000);
            m.set_fsflags(0x20);
            m.set_veskflags(0);
            m.set_key(1);
            m.set_parentuuid("par");
            m.set_parentid(42);
            m.set_version(3);
          },
          "0a 1f "                                   // 1 CmdHead, 31 bytes
          "08 e9 07 "                                //   1 CmdType 1001
          "20 03 "                                   //   4 MsgType 3
          "32 03 67 72 70 "                          //   6 GroupUUID "grp"
          "42 04 66 69 6c 65 "                       //   8 FileUUID "file"
          "48 07 "                                   //   9 GroupID 7
          "58 ad 02 "                                //   11 FileID 301
          "6a 08 63 6c 69 65 6e 74 2d 62 "           //   13 ClientUUID "client-b"
          "12 0b e9 a1 b9 e7 9b ae 2e 64 6f 63 78 "  // 2 FileName "项目.docx" (UTF-8)
          "18 00 "                                   // 3 FileSize 0
          "20 80 e2 cf aa 06 "                       // 4 CTime 1700000000
          "28 20 "                                   // 5 FsFlags 32
          "30 00 "                                   // 6 VeskFlags 0
          "38 01 "                                   // 7 Key 1
          "42 03 70 61 72 "                          // 8 ParentUUID "par"
          "48 2a "                                   // 9 ParentID 42
          "50 03 "                                   // 10 Version 3
          ),
      Make<VeskCmdDeleteFile>(
          "VeskCmdDeleteFile",
          [](VeskCmdDeleteFile& m) {
            // DeleteFile's head carries only numeric identifiers. No UUID strings are set, so the
            // head is 11 bytes.
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_DeleteFile);
            h->set_msgtype(MSG_TYPE_Rpc);
            h->set_groupid(7);
            h->set_fileid(300);
            h->set_containerid(1);
            m.set_filesize(0);
          },
          "0a 0b "     // 1 CmdHead, 11 bytes
          "08 0d "     //   1 CmdType 13
          "20 01 "     //   4 MsgType 1
          "48 07 "     //   9 GroupID 7
          "58 ac 02 "  //   11 FileID 300
          "70 01 "     //   14 ContainerID 1
          "10 00 "     // 2 FileSize 0
          ),
      Make<VeskMsgDeleteFile>(
          "VeskMsgDeleteFile",
          [](VeskMsgDeleteFile& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(MSG_DeleteFile);
            h->set_msgtype(MSG_TYPE_Msg);
            h->set_groupuuid("grp");
            // FileID is set without GroupID, so the encoded head jumps from GroupUUID (tag 0x32)
            // straight to FileID (tag 0x58).
            h->set_fileid(300);
            h->set_clientuuid("client-b");
          },
          "0a 17 "                          // 1 CmdHead, 23 bytes
          "08 ea 07 "                       //   1 CmdType 1002
          "20 03 "                          //   4 MsgType 3
          "32 03 67 72 70 "                 //   6 GroupUUID "grp"
          "58 ac 02 "                       //   11 FileID 300
          "6a 08 63 6c 69 65 6e 74 2d 62 "  //   13 ClientUUID "client-b"
          ),
      Make<VeskCmdRenameFile>(
          "VeskCmdRenameFile",
          [](VeskCmdRenameFile& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_RenameFile);
            m.mutable_cmdhead()->set_fileid(300);
            // The literal is split after \x9f on purpose. Written as one literal, the 'e' would be
            // read as a further hex digit of that escape and change the string.
            m.set_newname(
                "Gr\xc3\xbc\xc3\x9f"
                "e \xc3\xb1.txt");
            m.set_parentuuid("par");
            // INT64_MIN has only its top bit set. Its varint is nine 80 bytes holding zero groups,
            // then 01 for bit 63.
            m.set_parentid(INT64_MIN);
          },
          "0a 05 "                                            // 1 CmdHead, 5 bytes
          "08 0e "                                            //   1 CmdType 14
          "58 ac 02 "                                         //   11 FileID 300
          "12 0e 47 72 c3 bc c3 9f 65 20 c3 b1 2e 74 78 74 "  // 2 NewName "Grüße ñ.txt" (UTF-8)
          "1a 03 70 61 72 "                                   // 3 ParentUUID "par"
          "20 80 80 80 80 80 80 80 80 80 01 "                 // 4 ParentID -9223372036854775808
          ),
      Make<VeskMsgRenameFile>(
          "VeskMsgRenameFile",
          [](VeskMsgRenameFile& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(MSG_RenameFile);
            h->set_groupid(7);
            h->set_fileid(300);
            h->set_clientuuid("client-b");
            // This literal needs no split because '.' cannot continue a hex escape.
            m.set_newname("\xe6\x96\xb0\xe3\x81\x97\xe3\x81\x84.txt");
            m.set_parentuuid("par");
            m.set_parentid(42);
            // OldName is field 5 with wire type 2, which gives the tag 0x2a.
            m.set_oldname("old.txt");
          },
          "0a 12 "                                         // 1 CmdHead, 18 bytes
          "08 eb 07 "                                      //   1 CmdType 1003
          "48 07 "                                         //   9 GroupID 7
          "58 ac 02 "                                      //   11 FileID 300
          "6a 08 63 6c 69 65 6e 74 2d 62 "                 //   13 ClientUUID "client-b"
          "12 0d e6 96 b0 e3 81 97 e3 81 84 2e 74 78 74 "  // 2 NewName "新しい.txt" (UTF-8)
          "1a 03 70 61 72 "                                // 3 ParentUUID "par"
          "20 2a "                                         // 4 ParentID 42
          "2a 07 6f 6c 64 2e 74 78 74 "                    // 5 OldName "old.txt"
          ),
      Make<VeskCmdSetVeskFlags>(
          "VeskCmdSetVeskFlags",
          [](VeskCmdSetVeskFlags& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_SetVeskFlags);
            m.mutable_cmdhead()->set_fileid(300);
            m.set_veskflags(4);
            // ClearFlag 0 is still written ("18 00"). The receiver can then tell "do not clear"
            // apart from "no ClearFlag sent".
            m.set_clearflag(0);
          },
          "0a 05 "     // 1 CmdHead, 5 bytes
          "08 11 "     //   1 CmdType 17
          "58 ac 02 "  //   11 FileID 300
          "10 04 "     // 2 VeskFlags 4
          "18 00 "     // 3 ClearFlag 0
          ),
      Make<VeskMsgSetVeskFlags>(
          "VeskMsgSetVeskFlags",
          [](VeskMsgSetVeskFlags& m) {
            // This message's head sets CmdType alone, so the head is three bytes: a tag plus the
            // two-byte varint for 1006.
            m.mutable_cmdhead()->set_cmdtype(MSG_SetVeskFlags);
            // -1 in an int32 field still takes ten bytes, because of sign extension to 64 bits.
            m.set_veskflags(-1);
            m.set_clearflag(1);
            m.set_difffile(1);
          },
          "0a 03 "                             // 1 CmdHead, 3 bytes
          "08 ee 07 "                          //   1 CmdType 1006
          "10 ff ff ff ff ff ff ff ff ff 01 "  // 2 VeskFlags -1
          "18 01 "                             // 3 ClearFlag 1
          "20 01 "                             // 4 DiffFile 1
          ),
      Make<VeskCmdCreateDiffFile>(
          "VeskCmdCreateDiffFile",
          [](VeskCmdCreateDiffFile& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_CreateDiffFile);
            h->set_msgtype(MSG_TYPE_Rpc);
            h->set_fileid(300);
            h->set_containerid(1);
            h->set_serviceid(32767);
            // 1048576 is 2^20. Two groups of seven zero bits with the continuation bit set give 80
            // 80, and 2^20>>14 = 64 ends it as 0x40.
            m.set_filesize(1048576);
            m.set_ctime(1700000000);
            m.set_flags(1);
            // Field 6 is skipped, so Key follows Flags with tag 0x38 (7<<3).
            m.set_key(99);
            m.set_masterfileid(300);
            m.set_masterfileuuid("master");
            m.set_masterfilesize(2097152);
            m.set_difftype(1);
            m.set_dataserviceid(5);
            m.set_dataserviceuuid("ds");
            // From field 16 on, the tag itself needs two varint bytes. 16<<3 = 128 encodes as 80
            // 01, and 17 and 18 give 88 01 and 90 01.
            m.set_version(4);
            m.set_orgver(3);
            m.set_inodeno(23);
          },
          "0a 0d "                    // 1 CmdHead, 13 bytes
          "08 17 "                    //   1 CmdType 23
          "20 01 "                    //   4 MsgType 1
          "58 ac 02 "                 //   11 FileID 300
          "70 01 "                    //   14 ContainerID 1
          "78 ff ff 01 "              //   15 ServiceID 32767
          "18 80 80 40 "              // 3 FileSize 1048576
          "20 80 e2 cf aa 06 "        // 4 CTime 1700000000
          "28 01 "                    // 5 Flags 1
          "38 63 "                    // 7 Key 99
          "40 ac 02 "                 // 8 MasterFileID 300
          "4a 06 6d 61 73 74 65 72 "  // 9 MasterFileUUID "master"
          "50 80 80 80 01 "           // 10 MasterFileSize 2097152
          "58 01 "                    // 11 DiffType 1
          "70 05 "                    // 14 DataServiceID 5
          "7a 02 64 73 "              // 15 DataServiceUUID "ds"
          "80 01 04 "                 // 16 Version 4
          "88 01 03 "                 // 17 OrgVer 3
          "90 01 17 "                 // 18 InodeNo 23
          ),
      Make<VeskRetCreateDiffFile>(
          "VeskRetCreateDiffFile",
          [](VeskRetCreateDiffFile& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_CreateDiffFile);
            m.mutable_cmdhead()->set_msgtype(MSG_TYPE_RpcRet);
            // A failing status carries a text next to its code. The Status submessage grows to 9
            // bytes: 2 for the code and 7 for "newer" with its tag and length.
            m.mutable_status()->set_status(VESK2_VERSION_COLLISION);
            m.mutable_status()->set_msg("newer");
            // CurrMasterVersionInDB is field 5, so the fields between Status and it are absent
            // here.
            m.set_currmasterversionindb(6);
            m.set_masterfileid(300);
            m.set_masterfileuuid("master");
            m.set_inodeno(23);
          },
          "0a 04 "                    // 1 CmdHead, 4 bytes
          "08 17 "                    //   1 CmdType 23
          "20 02 "                    //   4 MsgType 2
          "12 09 "                    // 2 Status, 9 bytes
          "08 08 "                    //   1 Status 8
          "12 05 6e 65 77 65 72 "     //   2 Msg "newer"
          "28 06 "                    // 5 CurrMasterVersionInDB 6
          "40 ac 02 "                 // 8 MasterFileID 300
          "4a 06 6d 61 73 74 65 72 "  // 9 MasterFileUUID "master"
          "50 17 "                    // 10 InodeNo 23
          ),
      Make<VeskCmdFileLock>(
          "VeskCmdFileLock",
          [](VeskCmdFileLock& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_FileLock);
            m.mutable_cmdhead()->set_msgtype(MSG_TYPE_Rpc);
            m.mutable_cmdhead()->set_fileid(300);
            // Lock 1 here is the request form. The presence test below covers Lock 0, which the
            // receivers read as a release.
            m.set_lock(1);
            m.set_lockerid(77);
          },
          "0a 08 "     // 1 CmdHead, 8 bytes
          "08 cf 01 "  //   1 CmdType 207
          "20 01 "     //   4 MsgType 1
          "58 ac 02 "  //   11 FileID 300
          "10 01 "     // 2 Lock 1
          "18 4d "     // 3 LockerID 77
          ),
      Make<VeskRetFileLock>(
          "VeskRetFileLock",
          [](VeskRetFileLock& m) {
            // No MsgType is set in this reply head, so the head holds only CmdType (207 → cf 01).
            m.mutable_cmdhead()->set_cmdtype(CMD_FileLock);
            m.mutable_status()->set_status(VESK2_SUCCESS);
            m.set_lockerid(88);
          },
          "0a 03 "     // 1 CmdHead, 3 bytes
          "08 cf 01 "  //   1 CmdType 207
          "12 02 "     // 2 Status, 2 bytes
          "08 00 "     //   1 Status 0
          "18 58 "     // 3 LockerID 88
          ),
      Make<VeskMsgFileLock>(
          "VeskMsgFileLock",
          [](VeskMsgFileLock& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(MSG_FileLock);
            h->set_msgtype(MSG_TYPE_Msg);
            h->set_fileid(300);
            h->set_clientuuid("client-b");
            // Lock is explicitly 0 and so appears as "10 00". WirePresenceTest relies on this byte
            // pair to tell a release from an absent lock.
            m.set_lock(0);
            m.set_lockerid(88);
          },
          "0a 12 "                          // 1 CmdHead, 18 bytes
          "08 d2 08 "                       //   1 CmdType 1106
          "20 03 "                          //   4 MsgType 3
          "58 ac 02 "                       //   11 FileID 300
          "6a 08 63 6c 69 65 6e 74 2d 62 "  //   13 ClientUUID "client-b"
          "10 00 "                          // 2 Lock 0
          "18 58 "                          // 3 LockerID 88
          ),
      Make<VeskCmdGetAcl>(
          "VeskCmdGetAcl",
          [](VeskCmdGetAcl& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_GetAcl);
            m.mutable_cmdhead()->set_groupuuid("grp");
            m.mutable_cmdhead()->set_groupid(7);
            m.set_memberid(12);
            m.set_memberuuid("member");
            // A negative DirLevel takes ten bytes, like every negative value in these fixtures.
            m.set_dirlevel(-1);
          },
          "0a 09 "                             // 1 CmdHead, 9 bytes
          "08 1b "                             //   1 CmdType 27
          "32 03 67 72 70 "                    //   6 GroupUUID "grp"
          "48 07 "                             //   9 GroupID 7
          "10 0c "                             // 2 MemberID 12
          "1a 06 6d 65 6d 62 65 72 "           // 3 MemberUUID "member"
          "20 ff ff ff ff ff ff ff ff ff 01 "  // 4 DirLevel -1
          ),
      Make<VeskRetGetAcl>(
          "VeskRetGetAcl",
          [](VeskRetGetAcl& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_GetAcl);
            m.mutable_status()->set_status(VESK2_SUCCESS);
            // Each element of a repeated message field gets its own tag and length prefix. The
            // first element sets no FileUUID, so its bytes start at field 2.
            VeskAce* first = m.add_veskaces();
            first->set_fileid(300);
            first->set_access(7);
            VeskAce* second = m.add_veskaces();
            second->set_fileuuid("f2");
            second->set_fileid(301);
            second->set_access(0);
            // MemberType is field 6 with wire type 2, giving tag 0x32. Fields 4 and 5 of VeskAce
            // stay absent.
            second->set_membertype("user");
          },
          "0a 02 "              // 1 CmdHead, 2 bytes
          "08 1b "              //   1 CmdType 27
          "12 02 "              // 2 Status, 2 bytes
          "08 00 "              //   1 Status 0
          "1a 05 "              // 3 VeskAces, 5 bytes
          "10 ac 02 "           //   2 FileID 300
          "18 07 "              //   3 Access 7
          "1a 0f "              // 3 VeskAces, 15 bytes
          "0a 02 66 32 "        //   1 FileUUID "f2"
          "10 ad 02 "           //   2 FileID 301
          "18 00 "              //   3 Access 0
          "32 04 75 73 65 72 "  //   6 MemberType "user"
          ),
      Make<VeskCmdSetAcl>(
          "VeskCmdSetAcl_as_MSG_SetAcl",
          [](VeskCmdSetAcl& m) {
            // The VeskCmdSetAcl type is reused to carry the MSG_SetAcl code. The parse test
            // therefore expects ReadCmdCode to report 1015 for these bytes.
            m.mutable_cmdhead()->set_cmdtype(MSG_SetAcl);
            m.mutable_cmdhead()->set_msgtype(MSG_TYPE_Msg);
            m.mutable_cmdhead()->set_groupid(7);
          },
          "0a 07 "     // 1 CmdHead, 7 bytes
          "08 f7 07 "  //   1 CmdType 1015
          "20 03 "     //   4 MsgType 3
          "48 07 "     //   9 GroupID 7
          ),
      Make<VeskCmdGetDirTree2>(
          "VeskCmdGetDirTree2",
          [](VeskCmdGetDirTree2& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_GetDirTree2);
            h->set_msgtype(MSG_TYPE_Rpc);
            h->set_groupuuid("grp");
            h->set_groupid(7);
            h->set_serviceid(32767);
            m.set_diruuid1("root");
            m.set_dirid1(1);
            // 999 encodes as e7 07: low seven bits 0x67 with the continuation bit, then 999>>7 =
            // 7.
            m.set_dirdepth1(999);
          },
          "0a 0f "              // 1 CmdHead, 15 bytes
          "08 68 "              //   1 CmdType 104
          "20 01 "              //   4 MsgType 1
          "32 03 67 72 70 "     //   6 GroupUUID "grp"
          "48 07 "              //   9 GroupID 7
          "78 ff ff 01 "        //   15 ServiceID 32767
          "12 04 72 6f 6f 74 "  // 2 DirUUID1 "root"
          "18 01 "              // 3 DirID1 1
          "20 e7 07 "           // 4 DirDepth1 999
          ),
      Make<VeskRetGetDirTree2>(
          "VeskRetGetDirTree2",
          [](VeskRetGetDirTree2& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_GetDirTree2);
            m.mutable_status()->set_status(VESK2_SUCCESS);
            m.set_groupuuid("grp");
            // The two entries are kept in order. The directory (FsFlags 16) comes first, then the
            // file whose ParentID 1 names that directory's ID.
            VeskFile* dir = m.add_files1();
            dir->set_uuid("u1");
            dir->set_name("dir");
            dir->set_fsflags(16);
            dir->set_id(1);
            dir->set_parentid(0);
            VeskFile* file = m.add_files1();
            file->set_uuid("u2");
            file->set_name("\xe6\x96\x87\xe4\xbb\xb6.txt");
            file->set_size(12345);
            file->set_fsflags(32);
            file->set_veskflags(0);
            file->set_ctime(1700000000);
            file->set_version(2);
            file->set_key(5);
            file->set_id(2);
            file->set_parentid(1);
            // The length 3 is passed explicitly. Constructing from the pointer alone would stop at
            // the leading NUL and store an empty string.
            file->set_serveruuid(std::string("\x00\xff\x10", 3));
            file->set_serverid(7);
            // The 64-bit literal keeps the shift out of int range. 2^40 is five zero groups (80
            // ×5) then 2^40>>35 = 32 = 0x20, after the two-byte tag 88 01 for field 17.
            file->set_masterfilesize(int64_t{1} << 40);
          },
          "0a 02 "                                // 1 CmdHead, 2 bytes
          "08 68 "                                //   1 CmdType 104
          "12 02 "                                // 2 Status, 2 bytes
          "08 00 "                                //   1 Status 0
          "1a 03 67 72 70 "                       // 3 GroupUUID "grp"
          "22 0f "                                // 4 Files1, 15 bytes
          "0a 02 75 31 "                          //   1 UUID "u1"
          "12 03 64 69 72 "                       //   2 Name "dir"
          "20 10 "                                //   4 FsFlags 16
          "48 01 "                                //   9 ID 1
          "50 00 "                                //   10 ParentID 0
          "22 34 "                                // 4 Files1, 52 bytes
          "0a 02 75 32 "                          //   1 UUID "u2"
          "12 0a e6 96 87 e4 bb b6 2e 74 78 74 "  //   2 Name "文件.txt" (UTF-8)
          "18 b9 60 "                             //   3 Size 12345
          "20 20 "                                //   4 FsFlags 32
          "28 00 "                                //   5 VeskFlags 0
          "30 80 e2 cf aa 06 "                    //   6 CTime 1700000000
          "38 02 "                                //   7 Version 2
          "40 05 "                                //   8 Key 5
          "48 02 "                                //   9 ID 2
          "50 01 "                                //   10 ParentID 1
          "5a 03 00 ff 10 "                       //   11 ServerUUID bytes
          "60 07 "                                //   12 ServerID 7
          "88 01 80 80 80 80 80 20 "              //   17 MasterFileSize 1099511627776
          ),
      Make<VeskMsgSetVersion>(
          "VeskMsgSetVersion",
          [](VeskMsgSetVersion& m) {
            m.mutable_cmdhead()->set_cmdtype(MSG_SetVersion);
            m.mutable_cmdhead()->set_fileid(300);
            m.set_version(5);
            // The same 1048576 as in CreateDiffFile encodes to the same three bytes "80 80 40",
            // here under tag 0x18.
            m.set_size(1048576);
            m.set_masterfilename("master.doc");
          },
          "0a 06 "                                // 1 CmdHead, 6 bytes
          "08 fc 07 "                             //   1 CmdType 1020
          "58 ac 02 "                             //   11 FileID 300
          "10 05 "                                // 2 Version 5
          "18 80 80 40 "                          // 3 Size 1048576
          "22 0a 6d 61 73 74 65 72 2e 64 6f 63 "  // 4 MasterFileName "master.doc"
          ),
      Make<VeskCmdMount>(
          "VeskCmdMount",
          [](VeskCmdMount& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_Mount);
            m.mutable_cmdhead()->set_msgtype(MSG_TYPE_Rpc);
            m.set_disksize(10240);
            m.set_driveno(3);
            m.set_groupid(7);
            m.set_groupuuid("grp");
            // The group name is nine bytes of UTF-8 (0x09), which are three three-byte characters.
            m.set_groupname("\xe5\x9b\xa2\xe9\x98\x9f\xe7\x9b\x98");
            m.set_rootid(1);
            m.set_rootuuid("root");
            m.set_inboxid(2);
            m.set_inboxuuid("inbox");
            m.set_readonly(0);
            m.set_userflags(1);
            m.set_memberright(15);
            m.set_dirversion(4);
            // A negative GroupFlags is sign-extended like VeskFlags in VeskCmdCreateFile, and
            // costs ten bytes.
            m.set_groupflags(INT32_MIN);
            m.set_containerpath("/var/c");
            m.set_format(1);
            m.set_accessondemand(0);
            m.set_mountonly(0);
            // The Files list is field 20. Its tag 20<<3 | 2 = 162 needs two bytes, a2 01, and the
            // element's own length is 6.
            VeskFile* file = m.add_files();
            file->set_uuid("u");
            file->set_name("n");
            // Fields 21 to 23 are absent, so OpenExplorer follows Files with tag c0 01 (24<<3).
            m.set_openexplorer(1);
            m.set_serverstoragesize(100);
            m.set_allocatedatacontainerspace(1);
          },
          "0a 05 "                             // 1 CmdHead, 5 bytes
          "08 ca 01 "                          //   1 CmdType 202
          "20 01 "                             //   4 MsgType 1
          "10 80 50 "                          // 2 DiskSize 10240
          "18 03 "                             // 3 DriveNo 3
          "20 07 "                             // 4 GroupID 7
          "2a 03 67 72 70 "                    // 5 GroupUUID "grp"
          "32 09 e5 9b a2 e9 98 9f e7 9b 98 "  // 6 GroupName "团队盘" (UTF-8)
          "38 01 "                             // 7 RootID 1
          "42 04 72 6f 6f 74 "                 // 8 RootUUID "root"
          "48 02 "                             // 9 InboxID 2
          "52 05 69 6e 62 6f 78 "              // 10 InboxUUID "inbox"
          "58 00 "                             // 11 ReadOnly 0
          "60 01 "                             // 12 UserFlags 1
          "68 0f "                             // 13 MemberRight 15
          "70 04 "                             // 14 DirVersion 4
          "78 80 80 80 80 f8 ff ff ff ff 01 "  // 15 GroupFlags -2147483648
          "82 01 06 2f 76 61 72 2f 63 "        // 16 ContainerPath "/var/c"
          "88 01 01 "                          // 17 Format 1
          "90 01 00 "                          // 18 AccessOnDemand 0
          "98 01 00 "                          // 19 MountOnly 0
          "a2 01 06 "                          // 20 Files, 6 bytes
          "0a 01 75 "                          //   1 UUID "u"
          "12 01 6e "                          //   2 Name "n"
          "c0 01 01 "                          // 24 OpenExplorer 1
          "c8 01 64 "                          // 25 ServerStorageSize 100
          "d0 01 01 "                          // 26 AllocateDataContainerSpace 1
          ),
      Make<VeskCmdUnmount>(
          "VeskCmdUnmount",
          [](VeskCmdUnmount& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_Unmount);
            // This Unmount command is sent with the Msg type, not Rpc.
            h->set_msgtype(MSG_TYPE_Msg);
            h->set_groupuuid("grp");
            h->set_groupid(7);
            // GroupID and GroupUUID appear both in the head and as body fields 3 and 4. Each copy
            // is encoded separately, and the round trip keeps both.
            m.set_driveno(99);
            m.set_groupid(7);
            m.set_groupuuid("grp");
            m.set_forceunmount(1);
            m.set_clearlocalstorage(0);
            m.set_exitapp(1);
          },
          "0a 0c "           // 1 CmdHead, 12 bytes
          "08 cc 01 "        //   1 CmdType 204
          "20 03 "           //   4 MsgType 3
          "32 03 67 72 70 "  //   6 GroupUUID "grp"
          "48 07 "           //   9 GroupID 7
          "10 63 "           // 2 DriveNo 99
          "18 07 "           // 3 GroupID 7
          "22 03 67 72 70 "  // 4 GroupUUID "grp"
          "28 01 "           // 5 ForceUnmount 1
          "30 00 "           // 6 ClearLocalStorage 0
          "38 01 "           // 7 ExitApp 1
          ),
      Make<VeskCmdUserInfo>(
          "VeskCmdUserInfo",
          [](VeskCmdUserInfo& m) {
            m.mutable_cmdhead()->set_cmdtype(CMD_UserInfo);
            m.set_useruuid("user");
            m.set_clientuuid("client-a");
            m.set_mainserviceid(1);
            m.set_maindataserviceid(2);
            // 5000000000 is larger than any int32, so ClientID must be a 64-bit field. It encodes
            // in five varint bytes.
            m.set_clientid(5000000000);
            m.set_userid(12);
          },
          "0a 03 "                          // 1 CmdHead, 3 bytes
          "08 cb 01 "                       //   1 CmdType 203
          "12 04 75 73 65 72 "              // 2 UserUUID "user"
          "1a 08 63 6c 69 65 6e 74 2d 61 "  // 3 ClientUUID "client-a"
          "20 01 "                          // 4 MainServiceID 1
          "28 02 "                          // 5 MainDataServiceID 2
          "30 80 e4 97 d0 12 "              // 6 ClientID 5000000000
          "38 0c "                          // 7 UserID 12
          ),
      Make<VeskCmdSendStatusMsg>(
          "VeskCmdSendStatusMsg",
          [](VeskCmdSendStatusMsg& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_SendStatusMsg);
            h->set_msgtype(MSG_TYPE_Rpc);
            h->set_groupuuid("grp");
            h->set_groupid(0);
            // SM_Popup is an enum value and is written as its number, 4.
            m.set_statuscode(SM_Popup);
            m.set_msg("serverStorageFull");
          },
          "0a 0c "                                                     // 1 CmdHead, 12 bytes
          "08 cd 01 "                                                  //   1 CmdType 205
          "20 01 "                                                     //   4 MsgType 1
          "32 03 67 72 70 "                                            //   6 GroupUUID "grp"
          "48 00 "                                                     //   9 GroupID 0
          "10 04 "                                                     // 2 StatusCode 4
          "1a 11 73 65 72 76 65 72 53 74 6f 72 61 67 65 46 75 6c 6c "  // 3 Msg "serverStorageFull"
          ),
      Make<VeskCmdPeerGetFile>(
          "VeskCmdPeerGetFile",
          [](VeskCmdPeerGetFile& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(CMD_PeerGetFile);
            h->set_msgtype(MSG_TYPE_Msg);
            h->set_fileid(300);
            h->set_containerid(1);
            h->set_serviceid(32767);
            // 262144 is 2^18. Two zero groups give 80 80, and 2^18>>14 = 16 ends it as 0x10.
            m.set_offset(262144);
            m.set_len(262144);
            m.set_clearpendingrequest(1);
            // Field 5 is skipped, so Priority is tag 0x30 (6<<3).
            m.set_priority(5);
            m.set_inpublic(0);
          },
          "0a 0e "        // 1 CmdHead, 14 bytes
          "08 a7 01 "     //   1 CmdType 167
          "20 03 "        //   4 MsgType 3
          "58 ac 02 "     //   11 FileID 300
          "70 01 "        //   14 ContainerID 1
          "78 ff ff 01 "  //   15 ServiceID 32767
          "10 80 80 10 "  // 2 Offset 262144
          "18 80 80 10 "  // 3 Len 262144
          "20 01 "        // 4 ClearPendingRequest 1
          "30 05 "        // 6 Priority 5
          "38 00 "        // 7 InPublic 0
          ),
      Make<VeskMsgPeerGetData>(
          "VeskMsgPeerGetData",
          [](VeskMsgPeerGetData& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(MSG_PeerGetData);
            h->set_cmdid(41);
            h->set_fileid(300);
            // The head's ClientID is field 12 (tag 0x60). The head sets no MsgType.
            h->set_clientid(9);
            m.set_offset(0);
            m.set_len(262144);
            m.set_peerid(9);
            // relay is an enum value written as its number, 1.
            m.set_from(relay);
            VeskNetAddr* addr = m.add_netinfos();
            addr->set_addrtype(nat);
            addr->set_ip("10.0.0.2");
            addr->set_port(4000);
            // The generated setter carries a trailing underscore because the field's name is a C++
            // keyword.
            addr->set_default_(1);
            // Negative Priority inside the nested address is sign-extended too. That makes the
            // address 28 bytes: 2+10+3+2+11.
            addr->set_priority(-5);
          },
          "0a 0a "                             // 1 CmdHead, 10 bytes
          "08 de 08 "                          //   1 CmdType 1118
          "18 29 "                             //   3 CmdID 41
          "58 ac 02 "                          //   11 FileID 300
          "60 09 "                             //   12 ClientID 9
          "10 00 "                             // 2 Offset 0
          "18 80 80 10 "                       // 3 Len 262144
          "20 09 "                             // 4 PeerID 9
          "28 01 "                             // 5 From 1
          "3a 1c "                             // 7 NetInfos, 28 bytes
          "08 01 "                             //   1 AddrType 1
          "12 08 31 30 2e 30 2e 30 2e 32 "     //   2 IP "10.0.0.2"
          "18 a0 1f "                          //   3 Port 4000
          "20 01 "                             //   4 Default 1
          "28 fb ff ff ff ff ff ff ff ff 01 "  //   5 Priority -5
          ),
      Make<VeskMsgPeerPostData>(
          "VeskMsgPeerPostData",
          [](VeskMsgPeerPostData& m) {
            VeskCmdHead* h = m.mutable_cmdhead();
            h->set_cmdtype(MSG_PeerPostData);
            h->set_cmdid(41);
            h->set_msgtype(MSG_TYPE_Msg);
            h->set_fileid(300);
            h->set_serviceid(32767);
            m.set_offset(262144);
            // The explicit length keeps the NUL first byte and the 0xfe/0xff bytes. Bytes fields
            // are sent unchanged, with no UTF-8 meaning.
            m.set_data(std::string("\x00\x01\xfe\xff", 4));
            m.set_toserver(0);
            m.set_peerid(9);
            // server is an enum value written as its number, 3.
            m.set_to(server);
            m.set_masterfileid(300);
          },
          "0a 0e "              // 1 CmdHead, 14 bytes
          "08 df 08 "           //   1 CmdType 1119
          "18 29 "              //   3 CmdID 41
          "20 03 "              //   4 MsgType 3
          "58 ac 02 "           //   11 FileID 300
          "78 ff ff 01 "        //   15 ServiceID 32767
          "10 80 80 10 "        // 2 Offset 262144
          "1a 04 00 01 fe ff "  // 3 Data bytes
          "20 00 "              // 4 ToServer 0
          "28 09 "              // 5 PeerID 9
          "30 03 "              // 6 To 3
          "38 ac 02 "           // 7 MasterFileID 300
          ),
      Make<VeskDiffMap>(
          "VeskDiffMap",
          [](VeskDiffMap& m) {
            // VeskDiffMap has no CmdHead. The parse test below therefore expects ReadCmdCode to
            // read it as CMD_Status.
            VeskOrgNew64* kept = m.add_orgnews();
            kept->set_orgoffset(0);
            kept->set_newoffset(0);
            kept->set_blklen(262144);
            // The ranges chosen tile the new file. 0+262144 = 262144, where the moved block
            // starts; 262144+131072 = 393216, where the added block starts.
            VeskOrgNew64* moved = m.add_orgnews();
            moved->set_orgoffset(524288);
            moved->set_newoffset(262144);
            moved->set_blklen(131072);
            VeskNew64* added = m.add_news();
            added->set_newoffset(393216);
            added->set_blklen(1000);
            added->set_offsetindifffile(0);
            // 393216+1000 = 394216, the end of the last range. It encodes as e8 87 18 because
            // 394216 = 0x603e8.
            m.set_newfilesize(394216);
          },
          "0a 08 "        // 1 OrgNews, 8 bytes
          "08 00 "        //   1 OrgOffset 0
          "10 00 "        //   2 NewOffset 0
          "18 80 80 10 "  //   3 BlkLen 262144
          "0a 0c "        // 1 OrgNews, 12 bytes
          "08 80 80 20 "  //   1 OrgOffset 524288
          "10 80 80 10 "  //   2 NewOffset 262144
          "18 80 80 08 "  //   3 BlkLen 131072
          "12 09 "        // 2 News, 9 bytes
          "08 80 80 18 "  //   1 NewOffset 393216
          "10 e8 07 "     //   2 BlkLen 1000
          "18 00 "        //   3 OffsetInDiffFile 0
          "18 e8 87 18 "  // 3 NewFileSize 394216
          ),

  };
  // Returns a reference to the one shared vector. Callers must not keep a copy of it past a test
  // that expects the original.
  return *fixtures;
}

// The parameter is a position in Fixtures(), produced by the Range in INSTANTIATE_TEST_SUITE_P
// below.
class WireFixtureTest : public testing::TestWithParam<size_t> {
 protected:
  // No bounds check is made. The Range is built from Fixtures().size(), so each parameter is a
  // valid index.
  const Fixture& fixture() const { return Fixtures()[GetParam()]; }
};

TEST_P(WireFixtureTest, BuildsTheHandEncodedBytes) {
  // BuiltMessage exposes a data pointer that must be read through get() and a byte size. The
  // comparison below uses exactly built.size bytes.
  BuiltMessage built;
  // ASSERT stops the test if building fails, so a failed build never reads an unset buffer.
  ASSERT_EQ(BuildMessage(*fixture().expected, &built), kVeskOk);
  // Both sides are compared as hex text, so a mismatch prints readable, spaced bytes. A single
  // wrong tag or length is easy to spot in the output.
  EXPECT_EQ(BytesToHex({reinterpret_cast<const char*>(built.data.get()), built.size}),
            BytesToHex(fixture().wire));
}

TEST_P(WireFixtureTest, ParsesTheHandEncodedBytes) {
  const Fixture& f = fixture();
  // New() makes an empty message of the same concrete type as the expected one. The unique_ptr
  // owns it.
  std::unique_ptr<Message> parsed(f.expected->New());
  ASSERT_EQ(ParseMessage(f.wire.data(), f.wire.size(), parsed.get()), kVeskOk);
  // IsInitialized fails if a required field is missing after parsing. The stream message names
  // which fields are missing.
  EXPECT_TRUE(parsed->IsInitialized()) << parsed->InitializationErrorString();
  // Presence counts: a zero that was sent differs from a field that was not.
  EXPECT_TRUE(MessageDifferencer::Equals(*f.expected, *parsed)) << parsed->DebugString();
  // A field number the schema does not know is kept as an unknown field instead of failing the
  // parse. This count is the only way such a byte would show up.
  EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);

  // Read first, the code is the head's (a record without a head reads as
  // CMD_Status).
  const google::protobuf::FieldDescriptor* head_field =
      f.expected->GetDescriptor()->FindFieldByName("CmdHead");
  // The default covers messages with no CmdHead field, such as VeskDiffMap.
  VeskCmdCode expected_code = CMD_Status;
  if (head_field != nullptr) {
    // The cast assumes that every field named CmdHead is of type VeskCmdHead. A CmdHead field of
    // another type would make this cast invalid.
    expected_code = static_cast<const VeskCmdHead&>(
                        f.expected->GetReflection()->GetMessage(*f.expected, head_field))
                        .cmdtype();
  }
  VeskCmdCode code;
  // ReadCmdCode works on the raw bytes alone, without the message type. It must find the same code
  // the fully parsed head holds.
  ASSERT_EQ(ReadCmdCode(f.wire.data(), f.wire.size(), &code), kVeskOk);
  EXPECT_EQ(code, expected_code);
}

// The Range reads Fixtures().size() when the tests are registered, and the first call builds the
// table. Adding a fixture adds a test pair with no other change.
INSTANTIATE_TEST_SUITE_P(Main, WireFixtureTest, testing::Range<size_t>(0, Fixtures().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           // Returns the fixture's name, so each test case is named after its
                           // message, not its index.
                           return Fixtures()[info.param].name;
                         });

// A zero that is sent and a field that is absent read differently; the
// receivers rely on it (a lock of 0 is a release, GroupID 0 names no volume).
TEST(WirePresenceTest, SentZeroDiffersFromAbsentField) {
  // The bytes hold a head with MSG_FileLock and Lock set to 0, and no LockerID.
  VeskMsgFileLock release;
  std::string wire = HexToBytes("0a 03 08 d2 08 10 00");  // head {MSG_FileLock}, Lock 0
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &release), kVeskOk);
  // has_lock() reports that the field was on the wire even though its value is the default.
  EXPECT_TRUE(release.has_lock());
  EXPECT_EQ(release.lock(), 0);
  // LockerID was not in the bytes, so it has no presence.
  EXPECT_FALSE(release.has_lockerid());

  VeskMsgFileLock no_lock;
  // The same head with no Lock field: three bytes shorter by design, with only the tag and value
  // of Lock removed.
  wire = HexToBytes("0a 03 08 d2 08");  // head {MSG_FileLock} alone
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &no_lock), kVeskOk);
  // An absent field reads back as its default, so only has_lock() tells the two messages apart.
  EXPECT_FALSE(no_lock.has_lock());
  EXPECT_EQ(no_lock.lock(), 0);

  // Built: the zero costs its two bytes, the absent field none.
  BuiltMessage with_zero, without;
  // Both messages are built again. Presence must survive the build too, not only the parse.
  ASSERT_EQ(BuildMessage(release, &with_zero), kVeskOk);
  ASSERT_EQ(BuildMessage(no_lock, &without), kVeskOk);
  // Lock 0 adds exactly its tag and value, "10 00", and the absent field adds nothing.
  EXPECT_EQ(with_zero.size, without.size + 2);
}

}  // namespace
}  // namespace vesk
