/*
 * Checks the code table against the generated schema from four sides: one row per enum value in
 * the enum's declared order, the exact types expected for the codes the dispatcher and senders
 * use, every headed message reachable from some code or listed as having none, and a full round
 * trip in which a message is serialized, its code read back with ReadCmdCode, its row found and
 * the bytes parsed into a fresh message of the chosen type. Types are compared by descriptor name,
 * with "-" standing for a null entry.
 */
#include "proto/code_table.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Returns "-" for a null prototype, so the expected tables can state that a code has no message of
// its own.
std::string TypeName(const Message* prototype) {
  return prototype == nullptr ? "-" : prototype->GetDescriptor()->name();
}

// A message counts as headed only when field 1 is named CmdHead and has type VeskCmdHead; the stun
// types, whose field 1 holds VeskStunHeader, fail this check.
bool HasHead(const Descriptor* type) {
  const FieldDescriptor* field = type->FindFieldByNumber(1);
  return field != nullptr && field->name() == "CmdHead" &&
         field->message_type() == VeskCmdHead::descriptor();
}

TEST(CodeTableTest, OneRowPerCodeInOrder) {
  const google::protobuf::EnumDescriptor* codes = VeskCmdCode_descriptor();
  std::span<const CodeTypes> table = CodeTable();
  // value(i) follows the order of declaration in the schema, so this also requires the enum to be
  // declared in ascending value order, like the table.
  ASSERT_EQ(table.size(), static_cast<size_t>(codes->value_count()));
  for (int i = 0; i < codes->value_count(); ++i) {
    EXPECT_EQ(table[i].code, codes->value(i)->number()) << codes->value(i)->name();
    // A code that appeared in two rows would fail here, since lower_bound returns the first of
    // them.
    EXPECT_EQ(FindCodeTypes(table[i].code), &table[i]);
  }
  EXPECT_EQ(FindCodeTypes(static_cast<VeskCmdCode>(30)), nullptr);  // a gap between 29 and 31
  EXPECT_EQ(FindCodeTypes(static_cast<VeskCmdCode>(9999)), nullptr);
  EXPECT_EQ(FindCodeTypes(static_cast<VeskCmdCode>(-1)), nullptr);
}

// The codes that the client's dispatcher handles, and the type it parses
// each one as.
TEST(CodeTableTest, DispatcherRows) {
  const struct {
    VeskCmdCode code;
    const char* type;
  } kRows[] = {
      {CMD_Test, "VeskCmdTest"},
      {CMD_TellNetSpeed, "VeskCmdTellNetSpeed"},
      {CMD_UpdateClient, "VeskCmdUpdateClient"},
      {CMD_SetDriveLable, "VeskCmdSetDriveLabel"},
      {CMD_SetGroupReadonly, "VeskCmdSetGroupReadonly"},
      {CMD_ProcBlackList, "ProcBlackList"},
      {CMD_RequireUpdateLocalDirTree, "VeskCmdRequireUpdateLocalDirTree"},
      {CMD_Mount, "VeskCmdMount"},
      {CMD_UserInfo, "VeskCmdUserInfo"},
      {CMD_Unmount, "VeskCmdUnmount"},
      {CMD_UpdateLocalDirTree, "VeskCmdUpdateLocalDirTree"},
      {CMD_ShrinkDisk, "VeskCmdShrinkDisk"},
      {CMD_CreateHistoryFile, "VeskCmdCreateHistoryFile"},
      {MSG_CreateFile, "VeskMsgCreateFile"},
      {MSG_DeleteFile, "VeskMsgDeleteFile"},
      {MSG_RenameFile, "VeskMsgRenameFile"},
      {MSG_SetVeskFlags, "VeskMsgSetVeskFlags"},
      {MSG_SetAcl, "VeskCmdSetAcl"},
      {MSG_SetVersion, "VeskMsgSetVersion"},
      {MSG_FileLock, "VeskMsgFileLock"},
      {MSG_PeerQueryFile, "VeskMsgPeerQueryFile"},
      {MSG_PeerGetData, "VeskMsgPeerGetData"},
      {MSG_PeerPostData, "VeskMsgPeerPostData"},
  };
  for (const auto& row : kRows) {
    const CodeTypes* types = FindCodeTypes(row.code);
    // ASSERT rather than EXPECT, because types is dereferenced on the next line.
    ASSERT_NE(types, nullptr) << row.type;
    EXPECT_EQ(TypeName(types->request), row.type);
  }
}

// The replies that the queue processor and the senders read.
TEST(CodeTableTest, ReplyRows) {
  const struct {
    VeskCmdCode code;
    const char* type;
  } kRows[] = {
      {CMD_Status, "VeskRetStatus"},
      {CMD_Test, "VeskRetTest"},
      {CMD_CreateFile, "VeskRetCreateFile"},
      {CMD_CreateDiffFile, "VeskRetCreateDiffFile"},
      {CMD_FileLock, "VeskRetFileLock"},
      {CMD_GetAcl, "VeskRetGetAcl"},
      {CMD_GetDiffFiles, "VeskRetGetDiffFiles"},
      {CMD_GetDirTree2, "VeskRetGetDirTree2"},
      {CMD_Signup, "VeskRetSignUp"},
      {MSG_PeerPollData, "VeskRetPeerPollData"},
      {CMD_RenameFile, "-"},
      {CMD_SendStatusMsg, "-"},
  };
  for (const auto& row : kRows) {
    const CodeTypes* types = FindCodeTypes(row.code);
    ASSERT_NE(types, nullptr) << row.type;
    EXPECT_EQ(TypeName(types->reply), row.type);
  }
}

// Every message with a head is reachable from its code, except those that
// have no code of their own.
TEST(CodeTableTest, EveryMessageWithAHeadHasItsCode) {
  // Headed messages that no row names; a name listed here that also appears in the table fails the
  // check below.
  const std::set<std::string> kWithoutCode = {
      "VeskCmdCommon",
      "VeskCmdSetFileVersion",
      "VeskCmdCheckFileCopy",
      "VeskRetCheckFileCopy",
      "VeskMsgLinkAndResize",
      "VeskCmdReadFileInternal",
      "VeskCmdWriteFileInternal",
      "VeskCmdExitP2p",
      "VeskCmdP2pReady",
      "VeskCmdP2pGetFile",
      "VeskCmdP2pRemoveRequest",
      "VeskCmdP2pPostData",
      "VeskCmdP2pQueryFile",
      "VeskCmdP2pSendFileInfo",
      "VeskCmdP2pGetData",
      "VeskCmdP2pSendData",
      // Carries MSG_SetAcl, but is read as VeskCmdSetAcl, of which it is a subset.
      "VeskMsgSetAcl",
  };
  std::set<std::string> in_table;
  for (const CodeTypes& row : CodeTable()) {
    for (const Message* type : {row.request, row.reply}) {
      if (type == nullptr) continue;
      // Only VeskCmdSetAcl serves two codes: CMD_SetAcl and MSG_SetAcl.
      const std::string& name = type->GetDescriptor()->name();
      // insert() returns false for a name already seen; only VeskCmdSetAcl may be seen twice.
      EXPECT_TRUE(in_table.insert(name).second || name == "VeskCmdSetAcl")
          << name << " is in two rows";
    }
  }
  // Only top-level messages of the file that declares VeskCmdHead are visited; nested types are
  // not.
  const google::protobuf::FileDescriptor* file = VeskCmdHead::descriptor()->file();
  int with_head = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* type = file->message_type(i);
    if (!HasHead(type)) continue;
    ++with_head;
    EXPECT_NE(in_table.count(type->name()) + kWithoutCode.count(type->name()), 0u)
        << type->name() << " has a head but no row";
    EXPECT_FALSE(in_table.count(type->name()) && kWithoutCode.count(type->name())) << type->name();
  }
  // Pins the number of headed top-level messages, so adding a headed message to the schema or
  // removing one fails here until this number, and the rows or the list above, are updated
  // together.
  EXPECT_EQ(with_head, 205);
}

// Peek, then parse: for every code with a message that has a head, a message
// of that type sent with the code is read back as the same type.
TEST(CodeTableTest, CodeReadLeadsBackToTheType) {
  for (const CodeTypes& row : CodeTable()) {
    for (const Message* prototype : {row.request, row.reply}) {
      if (prototype == nullptr) continue;
      const Descriptor* type = prototype->GetDescriptor();
      // Without a head the code cannot be written into the message, so the round trip is skipped;
      // the stun row is the only one allowed to get here.
      if (!HasHead(type)) {
        // Only the address-discovery messages have no head.
        EXPECT_EQ(row.code, CMD_VeskStun) << type->name();
        continue;
      }
      std::unique_ptr<Message> sent(prototype->New());
      // Field 1 is reached through reflection because each type has its own accessor; the cast
      // holds because HasHead checked the field's type.
      auto* head = static_cast<VeskCmdHead*>(
          sent->GetReflection()->MutableMessage(sent.get(), type->FindFieldByNumber(1)));
      head->set_cmdtype(row.code);
      head->set_fileid(300);
      // SerializePartialAsString skips the check for unset required fields, so types with required
      // fields still serialize with only the head set.
      std::string wire = sent->SerializePartialAsString();

      VeskCmdCode code;
      ASSERT_EQ(ReadCmdCode(wire.data(), wire.size(), &code), kVeskOk);
      ASSERT_EQ(code, row.code) << type->name();
      const CodeTypes* found = FindCodeTypes(code);
      ASSERT_NE(found, nullptr);
      // Takes the same side of the found row as the prototype came from, so a request is parsed as
      // the request type and a reply as the reply type.
      const Message* chosen = prototype == row.request ? found->request : found->reply;
      std::unique_ptr<Message> received(chosen->New());
      ASSERT_EQ(ParseMessage(wire.data(), wire.size(), received.get()), kVeskOk);
      EXPECT_EQ(received->GetDescriptor(), type);
      // Equal bytes show that parsing kept every field the sender set, the head included.
      EXPECT_EQ(received->SerializePartialAsString(), wire) << type->name();
    }
  }
}

}  // namespace
}  // namespace vesk
