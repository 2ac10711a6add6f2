#include "client/channel/gui_dispatcher.h"

#include <exception>
#include <string>
#include <utility>

#include "client/common/guid_text.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "GuiDispatch";

// The dashed form of a GUID text; empty for an absent or malformed one, so
// that it matches nothing.
std::string DashedUuidText(const std::string& text) {
  return UuidStr32To36(text).value_or(std::string());
}

GuiMsgHead ConvertHead(const VeskCmdHead& head) {
  GuiMsgHead out;
  out.client_uuid = DashedUuidText(head.clientuuid());
  out.group_uuid = DashedUuidText(head.groupuuid());
  out.file_uuid = DashedUuidText(head.fileuuid());
  out.group_id = head.groupid();
  out.container_id = head.containerid();
  out.cmd_id = head.cmdid();
  out.file_id = head.fileid();
  out.client_id = head.clientid();
  return out;
}

// Parses the message again as its row's type. A message that misses a
// required field still hands over the fields it has. The bytes were read as
// well-formed already (the code was read from them), so a failure here is
// a fault of the runtime; the handler then gets an empty message.
template <typename Message>
void ParseAs(const uint8_t* bytes, uint32_t length, Message* message) {
  if (ParseMessage(bytes, length, message) != kVeskOk) message->Clear();
}

// Runs one handler. Nothing a handler does changes the reply, and nothing it
// throws may end the listener thread.
template <typename Fn, typename... Args>
void CallHandler(int code, const Fn& handler, Args&&... args) {
  if (!handler) return;
  try {
    handler(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    platform::DebugOutput(kTag, "handler of code %d failed: %s", code, e.what());
  } catch (...) {
    platform::DebugOutput(kTag, "handler of code %d failed", code);
  }
}

void HandleRow(int code, const uint8_t* bytes, uint32_t length, const GuiHandlers& h) {
  switch (code) {
    case CMD_TellNetSpeed: {
      VeskCmdTellNetSpeed m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.tell_net_speed, m.netspeed());
      break;
    }
    case CMD_UpdateClient: {
      VeskCmdUpdateClient m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.update_client, m);
      break;
    }
    case CMD_SetDriveLable: {
      VeskCmdSetDriveLabel m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.set_drive_label, m.cmdhead().groupid(),
                  platform::Utf8ToUtf16(m.groupname()));
      break;
    }
    case CMD_SetGroupReadonly: {
      VeskCmdSetGroupReadonly m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.set_group_readonly, m.cmdhead().groupid(), m.readonly());
      break;
    }
    case CMD_ProcBlackList: {
      ProcBlackList m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.proc_black_list, m);
      break;
    }
    case CMD_RequireUpdateLocalDirTree: {
      VeskCmdRequireUpdateLocalDirTree m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.require_update_local_dir_tree, m.driveno(), m.groupid());
      break;
    }
    case CMD_Mount: {
      VeskCmdMount m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.mount, m);
      break;
    }
    case CMD_UserInfo: {
      VeskCmdUserInfo m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.user_info, m);
      break;
    }
    case CMD_Unmount: {
      VeskCmdUnmount m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.unmount, m);
      break;
    }
    case CMD_UpdateLocalDirTree: {
      VeskCmdUpdateLocalDirTree m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.update_local_dir_tree, m);
      break;
    }
    case CMD_ShrinkDisk: {
      VeskCmdShrinkDisk m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.shrink_disk, m);
      break;
    }
    case CMD_CreateHistoryFile: {
      VeskCmdCreateHistoryFile m;
      ParseAs(bytes, length, &m);
      CreateHistoryFileArgs a;
      a.group_id = m.cmdhead().groupid();
      a.file_uuid = DashedUuidText(m.cmdhead().fileuuid());
      a.file_id = m.cmdhead().fileid();
      a.inode_no = m.inodeno();
      a.version = m.item().version();
      CallHandler(code, h.create_history_file, a);
      break;
    }
    case MSG_CreateFile: {
      VeskMsgCreateFile m;
      ParseAs(bytes, length, &m);
      MsgCreateFileArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.parent_id = m.parentid();
      a.parent_uuid = DashedUuidText(m.parentuuid());
      a.file_name = platform::Utf8ToUtf16(m.filename());
      a.fs_flags = m.fsflags();
      a.vesk_flags = m.veskflags();
      const uint64_t time = platform::UnixSecondsToFileTime(m.ctime());
      a.creation_time = a.access_time = a.write_time = a.change_time = time;
      a.file_size = m.filesize();
      a.version = m.version();
      a.key = m.key();
      CallHandler(code, h.msg_create_file, a);
      break;
    }
    case MSG_DeleteFile: {
      VeskMsgDeleteFile m;
      ParseAs(bytes, length, &m);
      CallHandler(code, h.msg_delete_file, ConvertHead(m.cmdhead()));
      break;
    }
    case MSG_RenameFile: {
      VeskMsgRenameFile m;
      ParseAs(bytes, length, &m);
      MsgRenameFileArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.new_name = platform::Utf8ToUtf16(m.newname());
      a.parent_id = m.parentid();
      CallHandler(code, h.msg_rename_file, a);
      break;
    }
    case MSG_SetVeskFlags: {
      VeskMsgSetVeskFlags m;
      ParseAs(bytes, length, &m);
      MsgSetVeskFlagsArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.vesk_flags = m.veskflags();
      a.clear_flag = m.clearflag();
      a.diff_file = m.difffile();
      CallHandler(code, h.msg_set_vesk_flags, a);
      break;
    }
    case MSG_SetAcl: {
      VeskCmdSetAcl m;  // notifications of this code carry the command's layout
      ParseAs(bytes, length, &m);
      CallHandler(code, h.msg_set_acl, m.cmdhead().groupid(),
                  DashedUuidText(m.cmdhead().groupuuid()));
      break;
    }
    case MSG_SetVersion: {
      VeskMsgSetVersion m;
      ParseAs(bytes, length, &m);
      MsgSetVersionArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.version = m.version();
      a.size = m.size();
      CallHandler(code, h.msg_set_version, a);
      break;
    }
    case MSG_FileLock: {
      VeskMsgFileLock m;
      ParseAs(bytes, length, &m);
      MsgFileLockArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.lock = m.lock();
      a.locker_id = m.lockerid();
      CallHandler(code, h.msg_file_lock, a);
      break;
    }
    case MSG_PeerQueryFile: {
      VeskMsgPeerQueryFile m;
      ParseAs(bytes, length, &m);
      PeerQueryFileArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.is_master_file = m.ismasterfile();
      a.from = m.from();
      CallHandler(code, h.peer_query_file, a);
      break;
    }
    case MSG_PeerGetData: {
      VeskMsgPeerGetData m;
      ParseAs(bytes, length, &m);
      PeerGetDataArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.offset = m.offset();
      a.length = m.len();
      a.from = m.from();
      CallHandler(code, h.peer_get_data, a);
      break;
    }
    case MSG_PeerPostData: {
      VeskMsgPeerPostData m;
      ParseAs(bytes, length, &m);
      PeerPostDataArgs a;
      a.head = ConvertHead(m.cmdhead());
      a.offset = m.offset();
      a.data = m.data();
      CallHandler(code, h.peer_post_data, a);
      break;
    }
    default:
      break;  // no row: answered, nothing else happens
  }
}

// Serialises `reply` over the message; false when it does not fit.
bool WriteReply(const google::protobuf::MessageLite& reply, uint8_t* place, size_t capacity,
                uint32_t* reply_length) {
  size_t size = 0;
  if (BuildMessageInto(reply, place, capacity, &size) != kVeskOk) {
    *reply_length = 0;
    return false;
  }
  *reply_length = static_cast<uint32_t>(size);
  return true;
}

}  // namespace

void GuiDispatcher::UpdateHandlers(const std::function<void(GuiHandlers&)>& edit) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<GuiHandlers>(*handlers_);
  edit(*next);
  handlers_ = std::move(next);
}

std::shared_ptr<const GuiHandlers> GuiDispatcher::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_;
}

ResultCode GuiDispatcher::Dispatch(uint8_t* message, uint32_t length, size_t capacity,
                                   uint32_t* reply_length) {
  // An absent head, an absent code, a code the schema does not list and bytes
  // that are not a message all read as CMD_Status (0), which has no row.
  VeskCmdCode read_code = CMD_Status;
  (void)ReadCmdCode(message, length, &read_code);
  const int code = read_code;

  if (code == CMD_Test) {
    VeskRetTest reply;
    reply.mutable_cmdhead()->set_cmdtype(CMD_Test);
    reply.set_data(std::string(kTestReplyDataSize, 'A'));
    if (!WriteReply(reply, message, capacity, reply_length)) {
      platform::DebugOutput(kTag, "test reply does not fit the channel");
    }
    return kVeskOk;
  }

  HandleRow(code, message, length, *Snapshot());

  VeskRetStatus reply;
  reply.mutable_cmdhead()->set_cmdtype(CMD_Status);
  reply.mutable_status()->set_status(VESK2_SUCCESS);
  if (!WriteReply(reply, message, capacity, reply_length)) {
    platform::DebugOutput(kTag, "reply does not fit the channel");
  }
  return kVeskOk;
}

GuiDispatcher& ProcessGuiDispatcher() {
  static GuiDispatcher* dispatcher = new GuiDispatcher();  // lives as long as the process
  return *dispatcher;
}

ResultCode DispatchGuiCommand(uint8_t* message, uint32_t length, size_t capacity,
                              uint32_t* reply_length) {
  return ProcessGuiDispatcher().Dispatch(message, length, capacity, reply_length);
}

}  // namespace vesk::client
