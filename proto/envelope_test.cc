#include "proto/envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "proto/wire_test_util.h"

namespace vesk {
namespace {

// What a parse of the whole buffer as VeskCmdCommon reads: the reference that
// ReadCmdCode must agree with.
std::pair<ResultCode, VeskCmdCode> ReadByCommonParse(const std::string& wire) {
  VeskCmdCommon common;
  if (!common.ParsePartialFromArray(wire.data(), static_cast<int>(wire.size()))) {
    return {kVeskError, CMD_Status};
  }
  return {kVeskOk, common.cmdhead().cmdtype()};
}

struct CodeReadCase {
  const char* name;
  const char* hex;
  ResultCode result;
  VeskCmdCode code;
};

// A full VeskMsgRenameFile: head {MSG_RenameFile, GroupID 7, FileID 300},
// NewName "b", ParentID 42.
constexpr char kRenameNotice[] = "0a 08 08 eb 07 48 07 58 ac 02 12 01 62 20 2a";

const CodeReadCase kCodeReadCases[] = {
    {"full message", kRenameNotice, kVeskOk, MSG_RenameFile},
    // 9999 = 8f 4e: not a listed code, kept as an unknown field of the head.
    {"code 9999", "0a 03 08 8f 4e", kVeskOk, CMD_Status},
    {"empty buffer", "", kVeskOk, CMD_Status},
    // NewName "abc" and nothing else.
    {"no head", "12 03 61 62 63", kVeskOk, CMD_Status},
    {"head without code", "0a 02 48 07", kVeskOk, CMD_Status},
    // The head claims 10 bytes, 5 follow.
    {"truncated head", "0a 0a 08 eb 07 48 07", kVeskError, CMD_Status},
    {"head cut inside the code", "0a 02 08 eb", kVeskError, CMD_Status},
    // A whole head, then a name that claims 5 bytes and has 1: the code is
    // not trusted from a damaged message.
    {"whole head, cut body", "0a 03 08 eb 07 12 05 61", kVeskError, CMD_Status},
    // Occurrences of the head merge: the later code wins, and a later head
    // without a code keeps the earlier one.
    {"two heads", "0a 03 08 e9 07 0a 03 08 eb 07", kVeskOk, MSG_RenameFile},
    {"second head without code", "0a 03 08 eb 07 0a 02 48 07", kVeskOk, MSG_RenameFile},
    {"head after the body", "12 03 61 62 63 0a 03 08 eb 07", kVeskOk, MSG_RenameFile},
    // Field 1 as a varint is not a head; it is stepped over.
    {"field 1 of another wire type", "08 05", kVeskOk, CMD_Status},
    // Field 3 as a group around a varint, then the head.
    {"group before the head", "1b 08 01 1c 0a 03 08 eb 07", kVeskOk, MSG_RenameFile},
    {"field number 0", "00", kVeskError, CMD_Status},
    {"field number 0, length-delimited", "02 00", kVeskError, CMD_Status},
    {"end of a group never opened", "0a 03 08 eb 07 0c", kVeskError, CMD_Status},
    {"wire type 7", "0a 03 08 eb 07 0f", kVeskError, CMD_Status},
    {"varint of 11 bytes", "10 ff ff ff ff ff ff ff ff ff ff 01", kVeskError, CMD_Status},
    {"varint of 10 bytes", "10 ff ff ff ff ff ff ff ff ff 01 0a 02 08 0d", kVeskOk, CMD_DeleteFile},
    // Tags and lengths longer than the parser takes: the head {CMD_DeleteFile}
    // behind them is never read as a command.
    {"head tag in 5 bytes", "8a 80 80 80 00 02 08 0d", kVeskOk, CMD_DeleteFile},
    {"head tag in 6 bytes", "8a 80 80 80 80 00 02 08 0d", kVeskError, CMD_Status},
    {"tag in 5 bytes with bits past 32", "8a 80 80 80 70 02 08 0d", kVeskOk, CMD_DeleteFile},
    {"head length in 5 bytes", "0a 82 80 80 80 00 08 0d", kVeskOk, CMD_DeleteFile},
    {"head length in 6 bytes", "0a 82 80 80 80 80 00 08 0d", kVeskError, CMD_Status},
    {"body length in 6 bytes", "12 81 80 80 80 80 00 61 0a 02 08 0d", kVeskError, CMD_Status},
    {"body tag in 6 bytes", "90 80 80 80 80 00 01 0a 02 08 0d", kVeskError, CMD_Status},
    {"code tag in 6 bytes", "0a 07 88 80 80 80 80 00 0d", kVeskError, CMD_Status},
    {"length of 2 GiB", "12 80 80 80 80 08 0a 02 08 0d", kVeskError, CMD_Status},
    {"group tag in 6 bytes", "9b 80 80 80 80 00 1c 0a 02 08 0d", kVeskError, CMD_Status},
    {"end of group in 6 bytes", "1b 9c 80 80 80 80 00 0a 02 08 0d", kVeskError, CMD_Status},
    {"head inside a group", "1b 0a 02 08 0d 1c", kVeskOk, CMD_Status},
    // An address-discovery response has no head, but its header sits in
    // field 1: its MsgType `response` (1) reads as code 1.
    {"stun response", "0a 02 08 01", kVeskOk, CMD_CheckUser},
};

TEST(ReadCmdCodeTest, Table) {
  for (const CodeReadCase& c : kCodeReadCases) {
    std::string wire = HexToBytes(c.hex);
    VeskCmdCode code = MSG_PeerPostDataEx;  // overwritten in every case
    EXPECT_EQ(ReadCmdCode(wire.data(), wire.size(), &code), c.result) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    // The same verdict as a parse of the whole buffer as VeskCmdCommon.
    auto reference = ReadByCommonParse(wire);
    EXPECT_EQ(reference.first, c.result) << c.name;
    EXPECT_EQ(reference.second, c.code) << c.name;
  }
}

TEST(ReadCmdCodeTest, NullBufferOfZeroBytes) {
  VeskCmdCode code = MSG_Test;
  EXPECT_EQ(ReadCmdCode(nullptr, 0, &code), kVeskOk);
  EXPECT_EQ(code, CMD_Status);
}

// Damaged buffers of every kind: each cut of a real message and random byte
// changes. The code read agrees with the VeskCmdCommon parse on every one.
TEST(ReadCmdCodeTest, AgreesWithCommonParseOnDamagedBuffers) {
  VeskCmdCreateDiffFile create;
  create.mutable_cmdhead()->set_cmdtype(CMD_CreateDiffFile);
  create.mutable_cmdhead()->set_fileid(300);
  create.mutable_cmdhead()->set_groupuuid("7d0c4e1a9b2f4c6d8e0f1a2b3c4d5e6f");
  create.set_masterfileuuid("master");
  create.set_inodeno(23);
  VeskRetGetDirTree2 tree;
  tree.mutable_cmdhead()->set_cmdtype(CMD_GetDirTree2);
  tree.mutable_status()->set_status(VESK2_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    tree.add_files1()->set_name("file");
    tree.mutable_files1(i)->set_id(i);
  }
  std::vector<std::string> originals = {create.SerializeAsString(), tree.SerializeAsString(),
                                        HexToBytes("1b 08 01 1c 0a 03 08 eb 07")};

  std::vector<std::string> buffers;
  for (const std::string& original : originals) {
    for (size_t cut = 0; cut <= original.size(); ++cut) buffers.push_back(original.substr(0, cut));
  }
  // Groups nested to the runtime's depth limit and one deeper.
  for (int depth : {100, 101}) {
    buffers.push_back(std::string(depth, '\x1b') + std::string(depth, '\x1c') +
                      HexToBytes("0a 03 08 eb 07"));
  }
  // Groups inside the head: the head itself takes one level.
  for (int depth : {99, 100}) {
    std::string head = std::string(depth, '\x1b') + std::string(depth, '\x1c') + "\x08\x0d";
    // Its length, 200 or 202, as a two-byte varint.
    const char length[] = {static_cast<char>(0x80 | (head.size() & 0x7F)),
                           static_cast<char>(head.size() >> 7)};
    buffers.push_back("\x0a" + std::string(length, 2) + head);
  }
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = originals[i % originals.size()];
    for (int changes = 1 + i % 3; changes > 0; --changes) {
      damaged[random() % damaged.size()] = static_cast<char>(random());
    }
    buffers.push_back(damaged);
  }
  // A tag or a length stretched by redundant continuation bytes: the value
  // stays, the encoding grows past what the parser takes (or not).
  for (int i = 0; i < 600; ++i) {
    std::string stretched = originals[i % originals.size()];
    const size_t at = random() % stretched.size();
    const int extra = 1 + static_cast<int>(random() % 5);
    const uint8_t byte = static_cast<uint8_t>(stretched[at]);
    if (byte >= 0x80) continue;
    std::string longer(1, static_cast<char>(byte | 0x80));
    longer += std::string(extra - 1, '\x80');
    longer.push_back('\0');
    stretched.replace(at, 1, longer);
    buffers.push_back(stretched);
  }

  for (const std::string& wire : buffers) {
    VeskCmdCode code;
    ResultCode result = ReadCmdCode(wire.data(), wire.size(), &code);
    auto reference = ReadByCommonParse(wire);
    ASSERT_EQ(result, reference.first) << BytesToHex(wire);
    ASSERT_EQ(code, reference.second) << BytesToHex(wire);
  }
}

TEST(ParseMessageTest, ToleratesMissingRequiredFields) {
  // A peer data request with head {MSG_PeerGetData} and Offset 4096 but no
  // Len and no PeerID, which are required.
  std::string wire = HexToBytes("0a 03 08 de 08 10 80 20");
  VeskMsgPeerGetData request;
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &request), kVeskOk);
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_EQ(request.cmdhead().cmdtype(), MSG_PeerGetData);
  EXPECT_EQ(request.offset(), 4096);
  EXPECT_FALSE(request.has_len());
  EXPECT_FALSE(request.has_peerid());
}

TEST(ParseMessageTest, RejectsDamagedBytesAndClearsOnEmpty) {
  VeskMsgRenameFile notice;
  notice.set_newname("stale");
  std::string wire = HexToBytes("0a 03 08 eb 07 12 05 61");  // name cut short
  EXPECT_EQ(ParseMessage(wire.data(), wire.size(), &notice), kVeskError);

  notice.set_newname("stale");
  EXPECT_EQ(ParseMessage(nullptr, 0, &notice), kVeskOk);
  EXPECT_FALSE(notice.has_newname());
  EXPECT_FALSE(notice.has_cmdhead());
}

TEST(ParseMessageTest, ReplacesEarlierContents) {
  VeskMsgRenameFile notice;
  notice.set_oldname("earlier");
  std::string wire = HexToBytes(kRenameNotice);
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &notice), kVeskOk);
  EXPECT_FALSE(notice.has_oldname());
  EXPECT_EQ(notice.newname(), "b");
  EXPECT_EQ(notice.parentid(), 42);
}

TEST(BuildMessageTest, AllocatesExactlyTheEncodedSize) {
  // The channel test's reply: 196608 bytes of 'A' and a head, 196616 bytes.
  VeskRetTest reply;
  reply.mutable_cmdhead()->set_cmdtype(CMD_Test);
  reply.set_data(std::string(0x30000, 'A'));
  BuiltMessage built;
  ASSERT_EQ(BuildMessage(reply, &built), kVeskOk);
  EXPECT_EQ(built.size, 196616u);
  EXPECT_EQ(built.size, reply.ByteSizeLong());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(built.data.get()), built.size),
            reply.SerializeAsString());
}

TEST(BuildMessageTest, RefusesAMessageWithoutItsRequiredFields) {
  VeskMsgRenameFile notice;  // no head
  notice.set_newname("b");
  BuiltMessage built;
  EXPECT_EQ(BuildMessage(notice, &built), kVeskError);
  EXPECT_EQ(built.data, nullptr);
  EXPECT_EQ(built.size, 0u);

  notice.mutable_cmdhead()->set_groupid(7);  // a head without its code
  EXPECT_EQ(BuildMessage(notice, &built), kVeskError);
  notice.mutable_cmdhead()->set_cmdtype(MSG_RenameFile);
  EXPECT_EQ(BuildMessage(notice, &built), kVeskOk);
}

TEST(BuildMessageTest, EmptyDiffMapIsZeroBytesAndComplete) {
  VeskDiffMap map;
  BuiltMessage built;
  ASSERT_EQ(BuildMessage(map, &built), kVeskOk);
  EXPECT_EQ(built.size, 0u);
  EXPECT_NE(built.data, nullptr);
  VeskDiffMap parsed;
  parsed.set_newfilesize(5);
  ASSERT_EQ(ParseMessage(built.data.get(), built.size, &parsed), kVeskOk);
  EXPECT_TRUE(parsed.IsInitialized());
  EXPECT_FALSE(parsed.has_newfilesize());
}

// The dispatcher writes its reply over the request it has just parsed.
TEST(BuildMessageTest, IntoTheRequestsOwnBuffer) {
  std::string area = HexToBytes(kRenameNotice);
  VeskMsgRenameFile notice;
  ASSERT_EQ(ParseMessage(area.data(), area.size(), &notice), kVeskOk);

  VeskRetStatus reply;
  reply.mutable_cmdhead()->set_cmdtype(CMD_Status);
  reply.mutable_status()->set_status(VESK2_SUCCESS);
  size_t size = 0;
  ASSERT_EQ(BuildMessageInto(reply, area.data(), area.size(), &size), kVeskOk);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(BytesToHex(area.substr(0, size)), "0a 02 08 00 12 02 08 00");

  // One byte short: refused, nothing written.
  std::string small(7, 'x');
  EXPECT_EQ(BuildMessageInto(reply, small.data(), small.size(), &size), kVeskError);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small, std::string(7, 'x'));
}

TEST(DefaultsTest, AbsentFieldsReadTheirDefaults) {
  VeskCmdGetDirTree tree;
  std::string wire = HexToBytes("0a 02 08 08 12 01 64");  // head {CMD_GetDirTree}, DirUUID "d"
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &tree), kVeskOk);
  EXPECT_FALSE(tree.has_dirdepth());
  EXPECT_EQ(tree.dirdepth(), 1);
  // Absent MsgType is a request expecting a reply, not 0.
  EXPECT_FALSE(tree.cmdhead().has_msgtype());
  EXPECT_EQ(tree.cmdhead().msgtype(), MSG_TYPE_Rpc);

  VeskCmdGetDirTree2 tree2;
  wire = HexToBytes("0a 02 08 68");  // head {CMD_GetDirTree2}
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &tree2), kVeskOk);
  EXPECT_EQ(tree2.dirdepth1(), 1);

  // An enum reads as the first value it lists.
  VeskCmdHead head;
  EXPECT_EQ(head.cmdtype(), CMD_Status);
  EXPECT_EQ(head.clienttype(), VESK_common_pc);
  EXPECT_EQ(head.usertype(), VESK_userCommon);
  EXPECT_EQ(VeskMsgPeerPostFileInfo().priority(), VESK_User_Lowest);
  EXPECT_EQ(VeskMsgPeerQueryFile().from(), p2p);
}

TEST(ClosedEnumTest, UnlistedValueReadsAbsentAndIsKept) {
  // A peer data request whose From is 2, a value DATA_PATH does not list:
  // head {MSG_PeerGetData}, Offset 0, Len 1, PeerID 9, From 2.
  std::string wire = HexToBytes("0a 03 08 de 08 10 00 18 01 20 09 28 02");
  VeskMsgPeerGetData request;
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &request), kVeskOk);
  EXPECT_FALSE(request.has_from());
  EXPECT_EQ(request.from(), p2p);
  EXPECT_TRUE(request.IsInitialized());
  // Written again, the value goes out as it came.
  BuiltMessage built;
  ASSERT_EQ(BuildMessage(request, &built), kVeskOk);
  EXPECT_EQ(BytesToHex({reinterpret_cast<const char*>(built.data.get()), built.size}),
            BytesToHex(wire));

  // An unlisted code in the head leaves the required CmdType absent.
  VeskCmdCommon common;
  wire = HexToBytes("0a 03 08 8f 4e");
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &common), kVeskOk);
  EXPECT_FALSE(common.cmdhead().has_cmdtype());
  EXPECT_FALSE(common.IsInitialized());
}

TEST(RecordTest, Int64HalvesAreBothRequired) {
  VeskInt64 value;
  value.set_low(4294967295u);
  value.set_high(-1);
  EXPECT_EQ(static_cast<int64_t>(static_cast<uint64_t>(value.high()) << 32 | value.low()), -1);
  std::string wire = value.SerializeAsString();
  EXPECT_EQ(BytesToHex(wire), "08 ff ff ff ff 0f 10 ff ff ff ff ff ff ff ff ff 01");

  VeskInt64 low_only;
  wire = HexToBytes("08 ff ff ff ff 0f");
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &low_only), kVeskOk);
  EXPECT_FALSE(low_only.IsInitialized());
}

// Stored commands are parsed, refreshed and written again: fields this
// schema does not know must go out unchanged.
TEST(UnknownFieldsTest, SurviveParseAndNewSerialisation) {
  // head {CMD_CreateDiffFile, field 30 = 5}, FileSize 1, then fields 2, 6,
  // 12 and 13 (never assigned in this message) and field 1000.
  std::string wire = HexToBytes(
      "0a 05 08 17 f0 01 05"        // head, with its own unknown field 30
      "18 01"                       // 3 FileSize 1
      "10 07"                       // 2 varint 7
      "32 02 68 69"                 // 6 "hi"
      "61 01 02 03 04 05 06 07 08"  // 12 fixed64
      "6d 01 02 03 04"              // 13 fixed32
      "c2 3e 01 7a");               // 1000 "z"
  VeskCmdCreateDiffFile command;
  ASSERT_EQ(ParseMessage(wire.data(), wire.size(), &command), kVeskOk);
  EXPECT_EQ(command.filesize(), 1);
  EXPECT_EQ(command.GetReflection()->GetUnknownFields(command).field_count(), 5);

  BuiltMessage built;
  ASSERT_EQ(BuildMessage(command, &built), kVeskOk);
  EXPECT_EQ(BytesToHex({reinterpret_cast<const char*>(built.data.get()), built.size}),
            BytesToHex(wire));

  // Refreshed from the inode, the unknown fields still go out.
  command.set_filesize(2);
  command.set_inodeno(23);
  ASSERT_EQ(BuildMessage(command, &built), kVeskOk);
  VeskCmdCreateDiffFile again;
  ASSERT_EQ(ParseMessage(built.data.get(), built.size, &again), kVeskOk);
  EXPECT_EQ(again.filesize(), 2);
  EXPECT_EQ(again.inodeno(), 23);
  std::string unknown_before, unknown_after;
  command.GetReflection()->GetUnknownFields(command).SerializeToString(&unknown_before);
  again.GetReflection()->GetUnknownFields(again).SerializeToString(&unknown_after);
  EXPECT_EQ(BytesToHex(unknown_after), BytesToHex(unknown_before));
  EXPECT_EQ(again.cmdhead().GetReflection()->GetUnknownFields(again.cmdhead()).field_count(), 1);
}

}  // namespace
}  // namespace vesk
