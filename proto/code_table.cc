/*
 * Maps each VeskCmdCode to the generated message types that travel with it, so that a receiver who
 * has read only the code can make an empty message of the right type and parse the rest into it.
 * The rows live in one function-local static array, built on the first call and kept for the life
 * of the process; C++ runs that initialization once even when several listener threads arrive
 * together, the others waiting for it to finish. CodeTable hands the array out as a span, and
 * FindCodeTypes binary-searches it by code, which works only while the rows stay in ascending code
 * order. Callers use the returned default instances through New() and never own or free them.
 */
#include "proto/code_table.h"

#include <algorithm>

#include "proto/VeskCmd.pb.h"

namespace vesk {
namespace {

// Returns the address of T's generated default instance, one object per type that protobuf keeps
// for the whole program, so a row can point at it without owning it, and New() on it yields an
// empty message of T. Each use names its type explicitly; T is never deduced.
template <typename T>
const google::protobuf::Message* Type() {
  // Taking the address gives a pointer to const, and rows store only const Message*, so nothing
  // can change a default instance through the table.
  return &T::default_instance();
}

// Rows follow the naming rule (CMD_X: VeskCmdX and VeskRetX; MSG_X: VeskMsgX)
// except where the wire names differ:
// - CMD_Status has no request; VeskRetStatus is the generic reply to any code.
// - CMD_Signup goes with VeskCmdSignUp/VeskRetSignUp, CMD_SetDriveLable with
//   VeskCmdSetDriveLabel, CMD_VeskFileError with VeskCmdFileError,
//   CMD_ProcBlackList with ProcBlackList, CMD_CmdPack with VeskCmdPack.
// - MSG_SetAcl notifications are read with the layout of VeskCmdSetAcl: its
//   head is what the client uses, and its access list is read when present.
//   VeskMsgSetAcl, declared with the head alone, is a subset of it.
// - MSG_PeerPollData is answered with VeskRetPeerPollData.
// - CMD_VeskStun goes with VeskStunRequest and VeskStunResponse, which carry
//   no head, so reading the code first cannot recognise them: their header
//   VeskStunHeader sits in field 1 where a head would be, and its MsgType is
//   read as the code (request 0, response 1 and response_err 2 read as
//   CMD_Status, CMD_CheckUser and CMD_Signup). The client does not handle
//   them; whoever does must know the type in advance. The row is kept so
//   that every code has one.
// Codes without a message of their own have null entries.
const CodeTypes* Rows(size_t* count) {
  // Must list the codes in ascending numeric order, with no duplicates, because FindCodeTypes uses
  // std::lower_bound over it: a row out of place can make a lookup miss a code that is present. A
  // new VeskCmdCode value therefore needs a row inserted at its numeric place, even if both
  // entries are nullptr; OneRowPerCodeInOrder compares the rows one by one with the enum. The
  // first row has a reply but no request, and the stun row holds types without a VeskCmdHead, so
  // callers cannot assume that either pointer is set or headed.
  static const CodeTypes kRows[] = {
      {CMD_Status, nullptr, Type<VeskRetStatus>()},
      {CMD_CheckUser, Type<VeskCmdCheckUser>(), Type<VeskRetCheckUser>()},
      {CMD_Signup, Type<VeskCmdSignUp>(), Type<VeskRetSignUp>()},
      {CMD_Login, Type<VeskCmdLogin>(), Type<VeskRetLogin>()},
      {CMD_Logout, Type<VeskCmdLogout>(), Type<VeskRetLogout>()},
      {CMD_GetTestData, Type<VeskCmdGetTestData>(), Type<VeskRetGetTestData>()},
      {CMD_Test, Type<VeskCmdTest>(), Type<VeskRetTest>()},
      {CMD_GetGroups, Type<VeskCmdGetGroups>(), Type<VeskRetGetGroups>()},
      {CMD_GetDirTree, Type<VeskCmdGetDirTree>(), Type<VeskRetGetDirTree>()},
      {CMD_GetData, Type<VeskCmdGetData>(), Type<VeskRetGetData>()},
      {CMD_PutData, Type<VeskCmdPutData>(), Type<VeskRetPutData>()},
      {CMD_Test2, Type<VeskCmdTest2>(), nullptr},
      {CMD_CreateFile, Type<VeskCmdCreateFile>(), Type<VeskRetCreateFile>()},
      {CMD_DeleteFile, Type<VeskCmdDeleteFile>(), Type<VeskRetDeleteFile>()},
      {CMD_RenameFile, Type<VeskCmdRenameFile>(), nullptr},
      {CMD_SetFileSize, Type<VeskCmdSetFileSize>(), nullptr},
      {CMD_SetFsFlags, Type<VeskCmdSetFsFlags>(), nullptr},
      {CMD_SetVeskFlags, Type<VeskCmdSetVeskFlags>(), nullptr},
      {CMD_SetFileTime, Type<VeskCmdSetFileTime>(), nullptr},
      {CMD_CreateGroup, Type<VeskCmdCreateGroup>(), Type<VeskRetCreateGroup>()},
      {CMD_DeleteGroup, Type<VeskCmdDeleteGroup>(), nullptr},
      {CMD_JoinGroup, Type<VeskCmdJoinGroup>(), nullptr},
      {CMD_LeaveGroup, Type<VeskCmdLeaveGroup>(), nullptr},
      {CMD_CreateDiffFile, Type<VeskCmdCreateDiffFile>(), Type<VeskRetCreateDiffFile>()},
      {CMD_ManageGroupUser, Type<VeskCmdManageGroupUser>(), nullptr},
      {CMD_GetGroupUsers, Type<VeskCmdGetGroupUsers>(), Type<VeskRetGetGroupUsers>()},
      {CMD_SearchFile, Type<VeskCmdSearchFile>(), Type<VeskRetSearchFile>()},
      {CMD_GetAcl, Type<VeskCmdGetAcl>(), Type<VeskRetGetAcl>()},
      {CMD_SetAcl, Type<VeskCmdSetAcl>(), nullptr},
      {CMD_CreateFile2, Type<VeskCmdCreateFile2>(), Type<VeskRetCreateFile2>()},
      {CMD_CreateDir, Type<VeskCmdCreateDir>(), nullptr},
      {CMD_CreateFileNote, Type<VeskCmdCreateFileNote>(), Type<VeskRetCreateFileNote>()},
      {CMD_DeleteFileNote, Type<VeskCmdDeleteFileNote>(), nullptr},
      {CMD_GetFileNotes, Type<VeskCmdGetFileNotes>(), Type<VeskRetGetFileNotes>()},
      {CMD_UpdateFileNote, Type<VeskCmdUpdateFileNote>(), nullptr},
      {CMD_LinkDiffFile, Type<VeskCmdLinkDiffFile>(), nullptr},
      {CMD_GetDiffFiles, Type<VeskCmdGetDiffFiles>(), Type<VeskRetGetDiffFiles>()},
      {CMD_LinkAndResize, Type<VeskCmdLinkAndResize>(), nullptr},
      {CMD_GetHistoryFiles, Type<VeskCmdGetHistoryFiles>(), Type<VeskRetGetHistoryFiles>()},
      {CMD_ClearHistoryFiles, nullptr, nullptr},
      {CMD_RestoreHistoryFile, Type<VeskCmdRestoreHistoryFile>(),
       Type<VeskRetRestoreHistoryFile>()},
      {CMD_CopyMoveFile, Type<VeskCmdCopyMoveFile>(), nullptr},
      {CMD_CreateMsg, Type<VeskCmdCreateMsg>(), nullptr},
      {CMD_GetMsgList, Type<VeskCmdGetMsgList>(), Type<VeskRetGetMsgList>()},
      {CMD_DeleteMsg, nullptr, nullptr},
      {CMD_SetMsgFlags, Type<VeskCmdSetMsgFlags>(), nullptr},
      {CMD_SearchGroup, Type<VeskCmdSearchGroup>(), Type<VeskRetSearchGroup>()},
      {CMD_GroupInvite, Type<VeskCmdGroupInvite>(), nullptr},
      {CMD_GetGroupInfo, Type<VeskCmdGetGroupInfo>(), Type<VeskRetGetGroupInfo>()},
      {CMD_SetGroupInfo, Type<VeskCmdSetGroupInfo>(), nullptr},
      {CMD_SendGroupMsg, Type<VeskCmdSendGroupMsg>(), nullptr},
      {CMD_SetGroupOption, Type<VeskCmdSetGroupOption>(), nullptr},
      {CMD_GetAclWeb, Type<VeskCmdGetAclWeb>(), Type<VeskRetGetAclWeb>()},
      {CMD_SetAclWeb, nullptr, nullptr},
      {CMD_SetPassword, Type<VeskCmdSetPassword>(), nullptr},
      {CMD_ResetPassword, Type<VeskCmdResetPassword>(), Type<VeskRetResetPassword>()},
      {CMD_GetDataServices, Type<VeskCmdGetDataServices>(), Type<VeskRetGetDataServices>()},
      {CMD_GetDeviceList, Type<VeskCmdGetDeviceList>(), Type<VeskRetGetDeviceList>()},
      {CMD_SetDeviceFlags, Type<VeskCmdSetDeviceFlags>(), nullptr},
      {CMD_CreateDevice, Type<VeskCmdCreateDevice>(), nullptr},
      {CMD_SetDeviceName, Type<VeskCmdSetDeviceName>(), nullptr},
      {CMD_CheckGroupName, Type<VeskCmdCheckGroupName>(), nullptr},
      {CMD_AcceptGroupInvite, Type<VeskCmdAcceptGroupInvite>(), nullptr},
      {CMD_NULL, nullptr, nullptr},
      {CMD_GetDirTree2, Type<VeskCmdGetDirTree2>(), Type<VeskRetGetDirTree2>()},
      {CMD_GetFileInfo, Type<VeskCmdGetFileInfo>(), Type<VeskRetGetFileInfo>()},
      {CMD_ExtendFile, Type<VeskCmdExtendFile>(), nullptr},
      {CMD_TellNetSpeed, Type<VeskCmdTellNetSpeed>(), nullptr},
      {CMD_GetSessionID, Type<VeskCmdGetSessionID>(), Type<VeskRetGetSessionID>()},
      {CMD_Login2, Type<VeskCmdLogin2>(), nullptr},
      {CMD_GetGroupStatics, Type<VeskCmdGetGroupStatics>(), Type<VeskRetGetGroupStatics>()},
      {CMD_GetClientVer, Type<VeskCmdGetClientVer>(), Type<VeskRetGetClientVer>()},
      {CMD_ExitPython, Type<VeskCmdExitPython>(), nullptr},
      {CMD_UpdateClient, Type<VeskCmdUpdateClient>(), nullptr},
      {CMD_GetFileLog, Type<VeskCmdGetFileLog>(), Type<VeskRetGetFileLog>()},
      {CMD_DelFileLog, Type<VeskCmdDelFileLog>(), nullptr},
      {CMD_SetDriveLable, Type<VeskCmdSetDriveLabel>(), nullptr},
      {CMD_SetGroupReadonly, Type<VeskCmdSetGroupReadonly>(), nullptr},
      {CMD_ClientNotify, Type<VeskCmdClientNotify>(), nullptr},
      {CMD_GroupNotify, Type<VeskCmdGroupNotify>(), nullptr},
      {CMD_WebCreateFile, nullptr, nullptr},
      {CMD_WebDeleteFile, nullptr, nullptr},
      {CMD_WebGetData, nullptr, nullptr},
      {CMD_WebPutData, nullptr, nullptr},
      {CMD_WebCloseFile, nullptr, nullptr},
      {CMD_P2pGetNatAddr, Type<VeskCmdP2pGetNatAddr>(), nullptr},
      {CMD_P2pTellNatAddr, Type<VeskCmdP2pTellNatAddr>(), nullptr},
      {CMD_PeerGetFile, Type<VeskCmdPeerGetFile>(), nullptr},
      {CMD_PeerPostFileInfo, nullptr, nullptr},
      {CMD_PeerPostData, nullptr, nullptr},
      {CMD_PeerRemoveRequest, Type<VeskCmdPeerRemoveRequest>(), nullptr},
      {CMD_CmdPack, Type<VeskCmdPack>(), nullptr},
      {CMD_GetCmd, Type<VeskCmdGetCmd>(), nullptr},
      {CMD_AddRoutingKey, Type<VeskCmdAddRoutingKey>(), nullptr},
      {CMD_RemoveRoutingKey, Type<VeskCmdRemoveRoutingKey>(), nullptr},
      {CMD_DeleteQueue, Type<VeskCmdDeleteQueue>(), nullptr},
      {CMD_CreateQueue, Type<VeskCmdCreateQueue>(), nullptr},
      {CMD_DeleteClient, nullptr, nullptr},
      {CMD_ProcBlackList, Type<ProcBlackList>(), nullptr},
      {CMD_RequireUpdateLocalDirTree, Type<VeskCmdRequireUpdateLocalDirTree>(), nullptr},
      {CMD_FileLog, Type<VeskCmdFileLog>(), nullptr},
      {CMD_FileSecurity, Type<VeskCmdFileSecurity>(), nullptr},
      {CMD_Mount, Type<VeskCmdMount>(), nullptr},
      {CMD_UserInfo, Type<VeskCmdUserInfo>(), nullptr},
      {CMD_Unmount, Type<VeskCmdUnmount>(), nullptr},
      {CMD_SendStatusMsg, Type<VeskCmdSendStatusMsg>(), nullptr},
      {CMD_UpdateLocalDirTree, Type<VeskCmdUpdateLocalDirTree>(), nullptr},
      {CMD_FileLock, Type<VeskCmdFileLock>(), Type<VeskRetFileLock>()},
      {CMD_ShrinkDisk, Type<VeskCmdShrinkDisk>(), nullptr},
      {CMD_FileHistory, Type<VeskCmdFileHistory>(), nullptr},
      {CMD_CreateHistoryFile, Type<VeskCmdCreateHistoryFile>(), nullptr},
      {CMD_CacheFile, Type<VeskCmdCacheFile>(), nullptr},
      {CMD_VeskFileError, Type<VeskCmdFileError>(), nullptr},
      {CMD_HeartBeat, Type<VeskCmdHeartBeat>(), nullptr},
      {CMD_HeartBeat2, nullptr, nullptr},
      {CMD_FsUpdateNotify, Type<VeskCmdFsUpdateNotify>(), nullptr},
      {CMD_FsShowDlg, Type<VeskCmdFsShowDlg>(), nullptr},
      {CMD_GetUpdateFileInfo, Type<VeskCmdGetUpdateFileInfo>(), Type<VeskRetGetUpdateFileInfo>()},
      {CMD_GetUpdateFileData, Type<VeskCmdGetUpdateFileData>(), Type<VeskRetGetUpdateFileData>()},
      {CMD_GetOssCfg, Type<VeskCmdGetOssCfg>(), Type<VeskRetGetOssCfg>()},
      {CMD_VeskStun, Type<VeskStunRequest>(), Type<VeskStunResponse>()},
      {CMD_HomeCheckUser, Type<VeskCmdHomeCheckUser>(), Type<VeskRetHomeCheckUser>()},
      {CMD_HomeSignup, Type<VeskCmdHomeSignup>(), Type<VeskRetHomeSignup>()},
      {MSG_Test, Type<VeskMsgTest>(), nullptr},
      {MSG_CreateFile, Type<VeskMsgCreateFile>(), nullptr},
      {MSG_DeleteFile, Type<VeskMsgDeleteFile>(), nullptr},
      {MSG_RenameFile, Type<VeskMsgRenameFile>(), nullptr},
      {MSG_SetFileSize, Type<VeskMsgSetFileSize>(), nullptr},
      {MSG_SetFsFlags, Type<VeskMsgSetFsFlags>(), nullptr},
      {MSG_SetVeskFlags, Type<VeskMsgSetVeskFlags>(), nullptr},
      {MSG_SetFileTime, Type<VeskMsgSetFileTime>(), nullptr},
      {MSG_CreateGroup, Type<VeskMsgCreateGroup>(), nullptr},
      {MSG_DeleteGroup, Type<VeskMsgDeleteGroup>(), nullptr},
      {MSG_JoinGroup, Type<VeskMsgJoinGroup>(), nullptr},
      {MSG_LeaveGroup, Type<VeskMsgLeaveGroup>(), nullptr},
      {MSG_SetGroupOption, Type<VeskMsgSetGroupOption>(), nullptr},
      {MSG_ManageGroupUser, Type<VeskMsgManageGroupUser>(), nullptr},
      {MSG_SetGroupInfo, Type<VeskMsgSetGroupInfo>(), nullptr},
      {MSG_SetAcl, Type<VeskCmdSetAcl>(), nullptr},
      {MSG_CreateFileNote, Type<VeskMsgCreateFileNote>(), nullptr},
      {MSG_DeleteFileNote, Type<VeskMsgDeleteFileNote>(), nullptr},
      {MSG_CopyMoveFile, Type<VeskMsgCopyMoveFile>(), nullptr},
      {MSG_LinkDiffFile, Type<VeskMsgLinkDiffFile>(), nullptr},
      {MSG_SetVersion, Type<VeskMsgSetVersion>(), nullptr},
      {MSG_CreateMsg, Type<VeskMsgCreateMsg>(), nullptr},
      {MSG_GroupInviting, Type<VeskMsgGroupInviting>(), nullptr},
      {MSG_GroupNotify, Type<VeskMsgGroupNotify>(), nullptr},
      {MSG_FileLock, Type<VeskMsgFileLock>(), nullptr},
      {MSG_PeerQueryPeer, nullptr, nullptr},
      {MSG_PeerPostInfo, Type<VeskMsgPeerPostInfo>(), nullptr},
      {MSG_PeerCheck, Type<VeskMsgPeerCheck>(), nullptr},
      {MSG_PeerReply, Type<VeskMsgPeerReply>(), nullptr},
      {MSG_PeerUdpPostData, Type<VeskMsgPeerUdpPostData>(), nullptr},
      {MSG_PeerQueryFile, Type<VeskMsgPeerQueryFile>(), nullptr},
      {MSG_PeerPostFileInfo, Type<VeskMsgPeerPostFileInfo>(), nullptr},
      {MSG_PeerGetData, Type<VeskMsgPeerGetData>(), nullptr},
      {MSG_PeerPostData, Type<VeskMsgPeerPostData>(), nullptr},
      {MSG_PeerCancelGetData, Type<VeskMsgPeerCancelGetData>(), nullptr},
      {MSG_PeerDataAck, Type<VeskMsgPeerDataAck>(), nullptr},
      {MSG_PeerPollData, Type<VeskMsgPeerPollData>(), Type<VeskRetPeerPollData>()},
      {MSG_PeerPostDataEx, Type<VeskMsgPeerPostDataEx>(), nullptr},
  };
  *count = sizeof(kRows) / sizeof(kRows[0]);
  // The count is taken from the array itself, so adding or removing a row needs no other change;
  // it goes back through the out-parameter because the returned pointer does not carry the array's
  // length.
  return kRows;
}

}  // namespace

// Returns a view of the static rows; the span stays valid for the rest of the process, and the
// first call from any path, FindCodeTypes included, is what builds the array and touches every
// default instance it names.
std::span<const CodeTypes> CodeTable() {
  size_t count = 0;
  const CodeTypes* rows = Rows(&count);
  // The span is built from pointer and count over const rows, so callers can read the rows but not
  // reorder or change them.
  return {rows, count};
}

// Finds the row in O(log n) comparisons rather than by scanning. Example: code 30 lies between the
// rows for 29 and 31, so lower_bound stops at the row for 31; its code is not 30 and the result is
// nullptr. A value above the last row, such as 9999, yields end(), and one below the first, such
// as -1, yields the first row, whose code differs: both also give nullptr.
const CodeTypes* FindCodeTypes(VeskCmdCode code) {
  std::span<const CodeTypes> table = CodeTable();
  // The comparator takes the row first and the searched code second, the order in which
  // lower_bound passes them; both sides are VeskCmdCode, whose underlying type is int, so the
  // comparison is numeric.
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const CodeTypes& row, VeskCmdCode c) { return row.code < c; });
  // Both checks are needed: end() means the code is greater than every row, and a row of another
  // code means the code falls in a gap or before the first row. The pointer returned points into
  // the static array, and the caller never frees it.
  return it != table.end() && it->code == code ? &*it : nullptr;
}

}  // namespace vesk
