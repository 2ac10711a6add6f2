// The schema as a whole: its shape, the command codes, and a round trip of
// every message type with extreme values.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

// All types checked below are reached through this one file descriptor, found from VeskCmdHead, so
// a message type added to the schema is counted, checked and round-tripped here with no change to
// the tests.
const FileDescriptor* SchemaFile() { return VeskCmdHead::descriptor()->file(); }

// New() on the generated factory's prototype gives an empty instance of the generated class, owned
// by the returned pointer, so the tests can build, fill and compare every type through reflection
// alone.
std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Pins every command code's name and number, because the numbers travel on the wire as the head's
// CmdType and ReadCmdCode returns them as read.
TEST(SchemaTest, VeskCmdCodeNamesAndValues) {
  const struct {
    const char* name;
    int value;
  } kCodes[] = {
      {"CMD_Status", 0},
      {"CMD_CheckUser", 1},
      {"CMD_Signup", 2},
      {"CMD_Login", 3},
      {"CMD_Logout", 4},
      {"CMD_GetTestData", 5},
      {"CMD_Test", 6},
      {"CMD_GetGroups", 7},
      {"CMD_GetDirTree", 8},
      {"CMD_GetData", 9},
      {"CMD_PutData", 10},
      {"CMD_Test2", 11},
      {"CMD_CreateFile", 12},
      {"CMD_DeleteFile", 13},
      {"CMD_RenameFile", 14},
      {"CMD_SetFileSize", 15},
      {"CMD_SetFsFlags", 16},
      {"CMD_SetVeskFlags", 17},
      {"CMD_SetFileTime", 18},
      {"CMD_CreateGroup", 19},
      {"CMD_DeleteGroup", 20},
      {"CMD_JoinGroup", 21},
      {"CMD_LeaveGroup", 22},
      {"CMD_CreateDiffFile", 23},
      {"CMD_ManageGroupUser", 24},
      {"CMD_GetGroupUsers", 25},
      {"CMD_SearchFile", 26},
      {"CMD_GetAcl", 27},
      {"CMD_SetAcl", 28},
      {"CMD_CreateFile2", 29},
      {"CMD_CreateDir", 31},
      {"CMD_CreateFileNote", 32},
      {"CMD_DeleteFileNote", 33},
      {"CMD_GetFileNotes", 34},
      {"CMD_UpdateFileNote", 35},
      {"CMD_LinkDiffFile", 36},
      {"CMD_GetDiffFiles", 37},
      {"CMD_LinkAndResize", 38},
      {"CMD_GetHistoryFiles", 40},
      {"CMD_ClearHistoryFiles", 41},
      {"CMD_RestoreHistoryFile", 43},
      {"CMD_CopyMoveFile", 44},
      {"CMD_CreateMsg", 45},
      {"CMD_GetMsgList", 46},
      {"CMD_DeleteMsg", 47},
      {"CMD_SetMsgFlags", 48},
      {"CMD_SearchGroup", 49},
      {"CMD_GroupInvite", 50},
      {"CMD_GetGroupInfo", 51},
      {"CMD_SetGroupInfo", 52},
      {"CMD_SendGroupMsg", 53},
      {"CMD_SetGroupOption", 55},
      {"CMD_GetAclWeb", 56},
      {"CMD_SetAclWeb", 57},
      {"CMD_SetPassword", 58},
      {"CMD_ResetPassword", 59},
      {"CMD_GetDataServices", 60},
      {"CMD_GetDeviceList", 61},
      {"CMD_SetDeviceFlags", 62},
      {"CMD_CreateDevice", 63},
      {"CMD_SetDeviceName", 64},
      {"CMD_CheckGroupName", 65},
      {"CMD_AcceptGroupInvite", 66},
      {"CMD_NULL", 70},
      {"CMD_GetDirTree2", 104},
      {"CMD_GetFileInfo", 105},
      {"CMD_ExtendFile", 106},
      {"CMD_TellNetSpeed", 110},
      {"CMD_GetSessionID", 114},
      {"CMD_Login2", 115},
      {"CMD_GetGroupStatics", 117},
      {"CMD_GetClientVer", 118},
      {"CMD_ExitPython", 119},
      {"CMD_UpdateClient", 120},
      {"CMD_GetFileLog", 123},
      {"CMD_DelFileLog", 124},
      {"CMD_SetDriveLable", 126},
      {"CMD_SetGroupReadonly", 127},
      {"CMD_ClientNotify", 129},
      {"CMD_GroupNotify", 130},
      {"CMD_WebCreateFile", 150},
      {"CMD_WebDeleteFile", 151},
      {"CMD_WebGetData", 152},
      {"CMD_WebPutData", 153},
      {"CMD_WebCloseFile", 154},
      {"CMD_P2pGetNatAddr", 161},
      {"CMD_P2pTellNatAddr", 162},
      {"CMD_PeerGetFile", 167},
      {"CMD_PeerPostFileInfo", 169},
      {"CMD_PeerPostData", 171},
      {"CMD_PeerRemoveRequest", 172},
      {"CMD_CmdPack", 180},
      {"CMD_GetCmd", 181},
      {"CMD_AddRoutingKey", 182},
      {"CMD_RemoveRoutingKey", 183},
      {"CMD_DeleteQueue", 184},
      {"CMD_CreateQueue", 185},
      {"CMD_DeleteClient", 186},
      {"CMD_ProcBlackList", 198},
      {"CMD_RequireUpdateLocalDirTree", 199},
      {"CMD_FileLog", 200},
      {"CMD_FileSecurity", 201},
      {"CMD_Mount", 202},
      {"CMD_UserInfo", 203},
      {"CMD_Unmount", 204},
      {"CMD_SendStatusMsg", 205},
      {"CMD_UpdateLocalDirTree", 206},
      {"CMD_FileLock", 207},
      {"CMD_ShrinkDisk", 208},
      {"CMD_FileHistory", 210},
      {"CMD_CreateHistoryFile", 211},
      {"CMD_CacheFile", 213},
      {"CMD_VeskFileError", 214},
      {"CMD_HeartBeat", 215},
      {"CMD_HeartBeat2", 216},
      {"CMD_FsUpdateNotify", 217},
      {"CMD_FsShowDlg", 218},
      {"CMD_GetUpdateFileInfo", 230},
      {"CMD_GetUpdateFileData", 231},
      {"CMD_GetOssCfg", 250},
      {"CMD_VeskStun", 260},
      {"CMD_HomeCheckUser", 270},
      {"CMD_HomeSignup", 271},
      {"MSG_Test", 1000},
      {"MSG_CreateFile", 1001},
      {"MSG_DeleteFile", 1002},
      {"MSG_RenameFile", 1003},
      {"MSG_SetFileSize", 1004},
      {"MSG_SetFsFlags", 1005},
      {"MSG_SetVeskFlags", 1006},
      {"MSG_SetFileTime", 1007},
      {"MSG_CreateGroup", 1008},
      {"MSG_DeleteGroup", 1009},
      {"MSG_JoinGroup", 1010},
      {"MSG_LeaveGroup", 1011},
      {"MSG_SetGroupOption", 1012},
      {"MSG_ManageGroupUser", 1013},
      {"MSG_SetGroupInfo", 1014},
      {"MSG_SetAcl", 1015},
      {"MSG_CreateFileNote", 1016},
      {"MSG_DeleteFileNote", 1017},
      {"MSG_CopyMoveFile", 1018},
      {"MSG_LinkDiffFile", 1019},
      {"MSG_SetVersion", 1020},
      {"MSG_CreateMsg", 1021},
      {"MSG_GroupInviting", 1022},
      {"MSG_GroupNotify", 1030},
      {"MSG_FileLock", 1106},
      {"MSG_PeerQueryPeer", 1110},
      {"MSG_PeerPostInfo", 1111},
      {"MSG_PeerCheck", 1112},
      {"MSG_PeerReply", 1113},
      {"MSG_PeerUdpPostData", 1115},
      {"MSG_PeerQueryFile", 1116},
      {"MSG_PeerPostFileInfo", 1117},
      {"MSG_PeerGetData", 1118},
      {"MSG_PeerPostData", 1119},
      {"MSG_PeerCancelGetData", 1120},
      {"MSG_PeerDataAck", 1121},
      {"MSG_PeerPollData", 1122},
      {"MSG_PeerPostDataEx", 1123},
  };
  const EnumDescriptor* codes = VeskCmdCode_descriptor();
  // Both counts are asserted before the loop, so value(i) below never reads past the enum, and a
  // code added or removed fails here rather than showing up as a shifted name.
  ASSERT_EQ(codes->value_count(), 161);
  ASSERT_EQ(std::size(kCodes), 161u);
  // Compares by position, so the table must list the codes in the order the enum declares them;
  // the gaps in the numbers, such as 30, 39 and 42, are pinned as well.
  for (size_t i = 0; i < std::size(kCodes); ++i) {
    const google::protobuf::EnumValueDescriptor* value = codes->value(static_cast<int>(i));
    EXPECT_EQ(value->name(), kCodes[i].name);
    EXPECT_EQ(value->number(), kCodes[i].value) << kCodes[i].name;
  }
  // The first value listed is the default of every CmdType.
  EXPECT_EQ(codes->value(0)->name(), "CMD_Status");
}

// Pins the shape that the rest of this file and the envelope code rely on: proto2, one package, no
// imports, and only top-level types with no nesting, oneofs or extensions.
TEST(SchemaTest, FileShape) {
  const FileDescriptor* file = SchemaFile();
  EXPECT_EQ(file->package(), "vesk");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->message_type_count(), 244);
  EXPECT_EQ(file->enum_type_count(), 13);

  // Fill's switch has a case for exactly these types (string and bytes share CPPTYPE_STRING), so a
  // field of any other type fails both here and there.
  const std::set<FieldDescriptor::Type> kTypes = {
      FieldDescriptor::TYPE_INT32,  FieldDescriptor::TYPE_INT64, FieldDescriptor::TYPE_UINT32,
      FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BYTES, FieldDescriptor::TYPE_ENUM,
      FieldDescriptor::TYPE_MESSAGE};
  int defaults = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* type = file->message_type(i);
    EXPECT_EQ(type->nested_type_count(), 0) << type->name();
    EXPECT_EQ(type->enum_type_count(), 0) << type->name();
    EXPECT_EQ(type->oneof_decl_count(), 0) << type->name();
    EXPECT_EQ(type->extension_range_count(), 0) << type->name();
    for (int j = 0; j < type->field_count(); ++j) {
      const FieldDescriptor* field = type->field(j);
      EXPECT_EQ(kTypes.count(field->type()), 1u) << type->name() << "." << field->name();
      // Unpacked, each element of a repeated scalar goes out under its own tag, one field per
      // value.
      EXPECT_FALSE(field->is_packed()) << type->name() << "." << field->name();
      if (field->has_default_value()) ++defaults;
    }
    // Every reply carries its status as field 2, required but in VeskRetTest.
    if (type->name().rfind("VeskRet", 0) == 0) {
      // ASSERT_NE ends this test at the first reply without a field 2, so the lines after it never
      // dereference null.
      const FieldDescriptor* status = type->FindFieldByNumber(2);
      ASSERT_NE(status, nullptr) << type->name();
      EXPECT_EQ(status->name(), "Status");
      EXPECT_EQ(status->message_type(), VeskStatus::descriptor());
      EXPECT_EQ(status->is_required(), type->name() != "VeskRetTest") << type->name();
    }
  }
  // Only the two DirDepth fields below carry a declared default; every other absent field reads
  // the type's zero, empty string or first enum value.
  EXPECT_EQ(defaults, 2);
  EXPECT_EQ(VeskCmdGetDirTree::descriptor()->FindFieldByName("DirDepth")->default_value_int32(), 1);
  EXPECT_EQ(VeskCmdGetDirTree2::descriptor()->FindFieldByName("DirDepth1")->default_value_int32(),
            1);
}

// Pins numbers that have never been given to a field, so new fields do not take them; a stored
// message may still carry them, and they stay among its unknown fields.
TEST(SchemaTest, NumbersNeverAssigned) {
  const struct {
    const Descriptor* type;
    std::initializer_list<int> numbers;
  } kGaps[] = {
      {VeskCmdGetDirTree::descriptor(), {4}},
      {VeskCmdCreateDiffFile::descriptor(), {2, 6, 12, 13}},
      {VeskRetCreateDiffFile::descriptor(), {6, 7}},
      {VeskGroupUser::descriptor(), {1}},
      {VeskCmdMount::descriptor(), {21, 22, 23}},
      {ProcBlackList::descriptor(), {2}},
      {VeskCmdCreateHistoryFile::descriptor(), {2}},
      {VeskCmdPeerGetFile::descriptor(), {5}},
      {VeskMsgPeerGetData::descriptor(), {6}},
      {VeskMsgPeerPollData::descriptor(), {6}},
  };
  for (const auto& gap : kGaps) {
    int highest = 0;
    for (int i = 0; i < gap.type->field_count(); ++i) {
      highest = std::max(highest, gap.type->field(i)->number());
    }
    for (int number : gap.numbers) {
      EXPECT_EQ(gap.type->FindFieldByNumber(number), nullptr) << gap.type->name() << " " << number;
      // Every listed number lies below the highest field number of its type, so it is a hole
      // inside the numbering, not simply the next free number.
      EXPECT_GT(highest, number) << gap.type->name();  // a gap, not the end
    }
  }
  // The closed-enum test in envelope_test.cc sends a From of 2 and expects it kept as an unknown
  // field, which holds only while DATA_PATH lists no value 2.
  EXPECT_EQ(DATA_PATH_descriptor()->FindValueByNumber(2), nullptr);
  EXPECT_FALSE(DATA_PATH_IsValid(2));
}

// The enums whose names were chosen here: their values are fixed.
TEST(SchemaTest, ClientAndUserTypeValues) {
  // The numbers are gathered into a set, so the test pins which values exist, not the order in
  // which they are declared.
  std::set<int> client_types;
  for (int i = 0; i < VeskClientType_descriptor()->value_count(); ++i) {
    client_types.insert(VeskClientType_descriptor()->value(i)->number());
  }
  EXPECT_EQ(client_types, (std::set<int>{0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42}));
  EXPECT_EQ(VeskClientType_Name(VESK_home_ios), "VESK_home_ios");
  EXPECT_EQ(VESK_home_ios, 22);
  std::set<int> user_types;
  for (int i = 0; i < VeskUserType_descriptor()->value_count(); ++i) {
    user_types.insert(VeskUserType_descriptor()->value(i)->number());
  }
  EXPECT_EQ(user_types, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(VESK_userCustomTeam, 3);
}

// Required fields: the head of every message that has one, the status of
// every reply but VeskRetTest, and these; every other field is optional or
// repeated.
TEST(SchemaTest, RequiredFields) {
  const std::set<std::string> kOthers = {
      "VeskCmdHead.CmdType",
      "VeskStatus.Status",
      "VeskSubCmd.CmdType",
      "VeskCmdGetDirTree.DirUUID",
      "VeskCmdTest.name",
      "VeskCmdTest2.name",
      "VeskMsgPeerGetData.Offset",
      "VeskMsgPeerGetData.Len",
      "VeskMsgPeerGetData.PeerID",
      "VeskMsgPeerPollData.Offset",
      "VeskMsgPeerPollData.Len",
      "VeskMsgPeerDataAck.PeerID",
      "VeskMsgPeerUdpPostData.FileBlkNo",
      "VeskMsgPeerUdpPostData.FileBlkLen",
      "VeskMsgPeerUdpPostData.SubBlkNum",
      "VeskMsgPeerUdpPostData.SubBlkNo",
      "VeskMsgPeerUdpPostData.Data",
      "VeskMsgPeerPostDataEx.FileBlkNo",
      "VeskMsgPeerPostDataEx.FileBlkLen",
      "VeskMsgPeerPostDataEx.SubBlkLen",
      "VeskMsgPeerPostDataEx.SubBlkNum",
      "VeskMsgPeerPostDataEx.SubBlkNo",
      "VeskMsgPeerPostDataEx.Data",
      "VeskStunHeader.MsgType",
      "VeskStunAddr.IP",
      "VeskStunAddr.Port",
      "VeskStunAddr.Priority",
      "VeskStunAddr.Type",
      "VeskStunRequest.Header",
      "VeskStunResponse.Header",
      "VeskNetAddr.AddrType",
      "VeskNetAddr.IP",
      "VeskNetAddr.Port",
      "VeskNetAddr.Default",
      "VeskInt64.Low",
      "VeskInt64.High",
      "VeskUInt64.Low",
      "VeskUInt64.High",
      "VeskPeer.ClientType",
      "VeskPeer.ClientID",
      "VeskCacheDataBlk.FileID",
      "VeskCacheDataBlk.BlkNo",
      "VeskCacheDataBlk.Data",
  };
  const FileDescriptor* file = SchemaFile();
  std::set<std::string> others;
  // Counts the fields typed VeskCmdHead across all types; ReadCmdCode finds the head only as field
  // 1, length-delimited, which the check below enforces.
  int heads = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* type = file->message_type(i);
    for (int j = 0; j < type->field_count(); ++j) {
      const FieldDescriptor* field = type->field(j);
      if (field->message_type() == VeskCmdHead::descriptor()) {
        EXPECT_EQ(field->number(), 1) << type->name();
        EXPECT_TRUE(field->is_required()) << type->name();
        ++heads;
      } else if (field->is_required() && !(field->number() == 2 && field->name() == "Status")) {
        others.insert(type->name() + "." + field->name());
      }
    }
  }
  // 205 types carry a head; any other message gives ReadCmdCode no head, and its code reads as
  // CMD_Status unless its own field 1 happens to parse as one.
  EXPECT_EQ(heads, 205);
  EXPECT_EQ(others, kOthers);
}

enum class Extreme { kLow, kHigh };

// Text that needs a two-byte length and holds multi-byte UTF-8.
std::string LongText() {
  // Appends whole pieces until the text reaches at least 200 bytes, so its length varint takes two
  // bytes and no multi-byte character is split at the end.
  std::string text;
  while (text.size() < 200)
    text +=
        "\xe6\x96\x87\xe4\xbb\xb6-Gr\xc3\xbc\xc3\x9f"
        "e/";
  return text;
}

// Each byte value from 0 to 255 appears once, including zero and the bytes of 0x80 and above,
// which bytes fields must carry unchanged.
std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Sets every field of `message` (three entries of a repeated one) to the
// lowest or highest value its type holds, message fields recursively.
void Fill(Message* message, Extreme extreme) {
  const bool high = extreme == Extreme::kHigh;
  const Descriptor* type = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // A repeated field gets three equal entries and a singular one gets one value; the low pass
    // also sets each field explicitly, so every field is present, even when it holds its zero.
    for (int n = 0; n < (f->is_repeated() ? 3 : 1); ++n) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
          // A negative int32 is sign-extended on the wire, so the low pass writes INT32_MIN as a
          // 10-byte varint, the longest that the parser takes.
          int32_t v =
              high ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
          f->is_repeated() ? r->AddInt32(message, f, v) : r->SetInt32(message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          int64_t v =
              high ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
          f->is_repeated() ? r->AddInt64(message, f, v) : r->SetInt64(message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          uint32_t v = high ? std::numeric_limits<uint32_t>::max() : 0;
          f->is_repeated() ? r->AddUInt32(message, f, v) : r->SetUInt32(message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
          const EnumDescriptor* e = f->enum_type();
          // High means the enum's last declared value and low its first, the default; for
          // VeskCmdCode these are MSG_PeerPostDataEx (1123) and CMD_Status (0).
          const auto* v = e->value(high ? e->value_count() - 1 : 0);
          f->is_repeated() ? r->AddEnum(message, f, v) : r->SetEnum(message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v;
          // On the low pass, strings and bytes are set to empty and go out with a zero length.
          if (high) v = f->type() == FieldDescriptor::TYPE_BYTES ? AllByteValues() : LongText();
          f->is_repeated() ? r->AddString(message, f, v) : r->SetString(message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          Fill(f->is_repeated() ? r->AddMessage(message, f) : r->MutableMessage(message, f),
               extreme);
          break;
        default:
          // Unreachable while FileShape's kTypes check passes, since the cases above cover each
          // type that it allows.
          ADD_FAILURE() << type->name() << "." << f->name() << " has a type the schema never uses";
      }
    }
  }
}

// For each type at both extremes, BuildMessage, BuildMessageInto and ParseMessage must agree with
// the runtime's own size and serialisation, and the parsed copy must equal what was sent.
TEST(SchemaTest, EveryMessageRoundTripsWithExtremeValues) {
  const FileDescriptor* file = SchemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* type = file->message_type(i);
    for (Extreme extreme : {Extreme::kLow, Extreme::kHigh}) {
      SCOPED_TRACE(type->name() + (extreme == Extreme::kHigh ? " high" : " low"));
      std::unique_ptr<Message> sent = NewMessage(type);
      Fill(sent.get(), extreme);
      // Fill sets every field, required ones included, so BuildMessage's IsInitialized check
      // cannot refuse the message.
      ASSERT_TRUE(sent->IsInitialized());

      BuiltMessage built;
      ASSERT_EQ(BuildMessage(*sent, &built), kVeskOk);
      const std::string written(reinterpret_cast<const char*>(built.data.get()), built.size);
      EXPECT_EQ(built.size, sent->ByteSizeLong());
      EXPECT_EQ(written, sent->SerializeAsString());
      // The buffer is exactly the encoded size, so this checks the edge where the capacity equals
      // the size and the message still fits.
      std::string into(built.size, '\0');
      size_t size = 0;
      ASSERT_EQ(BuildMessageInto(*sent, into.data(), into.size(), &size), kVeskOk);
      EXPECT_EQ(size, built.size);
      EXPECT_EQ(into, written);

      std::unique_ptr<Message> received = NewMessage(type);
      ASSERT_EQ(ParseMessage(built.data.get(), built.size, received.get()), kVeskOk);
      EXPECT_TRUE(received->IsInitialized());
      // Every value written belongs to a declared field, and each enum value to a listed one, so
      // nothing should come back as an unknown field.
      EXPECT_EQ(received->GetReflection()->GetUnknownFields(*received).field_count(), 0);
      // Equals compares field presence as well as values, so an explicitly set zero or empty
      // string must come back as set.
      EXPECT_TRUE(MessageDifferencer::Equals(*sent, *received));
    }
  }
}

}  // namespace
}  // namespace vesk
