/*
 * Answers each request from the GUI channel, overwriting the request's buffer with the reply.
 * Dispatch reads only the command code first. The test command gets a large filler reply and never
 * reaches a handler. Every other code is looked up in HandleRow, parsed again as that code's
 * message type, turned into handler arguments and passed to the registered handler. A plain
 * success status is then written over the request. The handler table is copy-on-write behind mu_:
 * UpdateHandlers swaps in an edited copy, and each dispatch runs against the snapshot it took, so
 * a running dispatch never sees a half-edited table.
 */
#include "client/channel/gui_dispatcher.h"

#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include "client/common/guid_text.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

// Prefix for every debug line this dispatcher writes.
constexpr char kTag[] = "GuiDispatch";

// The dashed form of a GUID text; empty for an absent or malformed one, so
// that it matches nothing.
std::string DashedUuidText(const std::string& text) {
  // The test's kGroup36 shows that text already in dashed form comes back unchanged. A short,
  // non-hex or misplaced-dash text yields an empty optional and so an empty string.
  return UuidStr32To36(text).value_or(std::string());
}

// Shared by every MSG_ row. The three GUID texts are dashed (empty if malformed), and the numeric
// fields are copied as they are.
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
// required field still hands over the fields it has. The code was read from
// bytes whose outer fields are well-formed, but a nested record (a file of
// a tree, say) may still state a length its bytes do not have: such a
// message reaches no handler. False then.
template <typename Message>
bool ParseAs(int code, const uint8_t* bytes, uint32_t length, Message* message) {
  // Any result other than kVeskOk counts as a failed parse; the handler is then skipped, but the
  // caller still sends the plain reply.
  if (ParseMessage(bytes, length, message) == kVeskOk) return true;
  platform::DebugOutput(kTag, "a message of code %d (%u bytes) does not parse; dropped", code,
                        length);
  return false;
}

// Runs one handler. Nothing a handler does changes the reply, and nothing it
// throws may end the listener thread.
template <typename Fn, typename... Args>
void CallHandler(int code, const Fn& handler, Args&&... args) {
  // An empty std::function means no handler is registered for this code, so there is nothing to
  // call.
  if (!handler) return;
  try {
    handler(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    platform::DebugOutput(kTag, "handler of code %d failed: %s", code, e.what());
  } catch (...) {
    platform::DebugOutput(kTag, "handler of code %d failed", code);
  }
}

// One row: parses the bytes as the row's Message and calls its handler with
// the arguments `arguments` makes of the message (a tuple).
template <typename Message, typename Fn, typename Arguments>
void Row(int code, const uint8_t* bytes, uint32_t length, const Fn& handler, Arguments arguments) {
  // Checked before parsing, so a code with no registered handler costs no parse and writes no log
  // line.
  if (!handler) return;
  Message m;
  if (!ParseAs(code, bytes, length, &m)) return;
  // std::apply spreads the tuple built by `arguments` over the handler's parameters. `m` outlives
  // the call, so references in that tuple stay valid.
  std::apply([&](auto&&... a) { CallHandler(code, handler, std::forward<decltype(a)>(a)...); },
             arguments(m));
}

// A row whose handler takes the whole message.
template <typename Message, typename Fn>
void WholeMessageRow(int code, const uint8_t* bytes, uint32_t length, const Fn& handler) {
  // std::tie builds a one-element tuple holding a reference to `m`, so the handler gets the parsed
  // message itself rather than a copy.
  Row<Message>(code, bytes, length, handler, [](const Message& m) { return std::tie(m); });
}

// Picks the message type and argument adapter for each code. A code with no case, including
// CMD_Status, which Dispatch uses when the code cannot be read, falls to default and runs nothing.
void HandleRow(int code, const uint8_t* bytes, uint32_t length, const GuiHandlers& h) {
  switch (code) {
    case CMD_TellNetSpeed:
      return Row<VeskCmdTellNetSpeed>(code, bytes, length, h.tell_net_speed,
                                      [](const auto& m) { return std::make_tuple(m.netspeed()); });
    case CMD_UpdateClient:
      return WholeMessageRow<VeskCmdUpdateClient>(code, bytes, length, h.update_client);
    case CMD_SetDriveLable:
      return Row<VeskCmdSetDriveLabel>(code, bytes, length, h.set_drive_label, [](const auto& m) {
        // The group id comes from the head, not the body. The label is converted from UTF-8 to
        // UTF-16 before the handler sees it.
        return std::make_tuple(m.cmdhead().groupid(), platform::Utf8ToUtf16(m.groupname()));
      });
    case CMD_SetGroupReadonly:
      return Row<VeskCmdSetGroupReadonly>(
          code, bytes, length, h.set_group_readonly,
          [](const auto& m) { return std::make_tuple(m.cmdhead().groupid(), m.readonly()); });
    case CMD_ProcBlackList:
      return WholeMessageRow<ProcBlackList>(code, bytes, length, h.proc_black_list);
    case CMD_RequireUpdateLocalDirTree:
      return Row<VeskCmdRequireUpdateLocalDirTree>(
          code, bytes, length, h.require_update_local_dir_tree,
          [](const auto& m) { return std::make_tuple(m.driveno(), m.groupid()); });
    case CMD_Mount:
      return WholeMessageRow<VeskCmdMount>(code, bytes, length, h.mount);
    case CMD_UserInfo:
      return WholeMessageRow<VeskCmdUserInfo>(code, bytes, length, h.user_info);
    case CMD_Unmount:
      return WholeMessageRow<VeskCmdUnmount>(code, bytes, length, h.unmount);
    case CMD_UpdateLocalDirTree:
      return WholeMessageRow<VeskCmdUpdateLocalDirTree>(code, bytes, length,
                                                        h.update_local_dir_tree);
    case CMD_ShrinkDisk:
      return WholeMessageRow<VeskCmdShrinkDisk>(code, bytes, length, h.shrink_disk);
    case CMD_CreateHistoryFile:
      return Row<VeskCmdCreateHistoryFile>(code, bytes, length, h.create_history_file,
                                           [](const auto& m) {
                                             CreateHistoryFileArgs a;
                                             a.group_id = m.cmdhead().groupid();
                                             a.file_uuid = DashedUuidText(m.cmdhead().fileuuid());
                                             a.file_id = m.cmdhead().fileid();
                                             a.inode_no = m.inodeno();
                                             // The version comes from the nested item record, not
                                             // from the head.
                                             a.version = m.item().version();
                                             return std::make_tuple(a);
                                           });
    case MSG_CreateFile:
      return Row<VeskMsgCreateFile>(code, bytes, length, h.msg_create_file, [](const auto& m) {
        MsgCreateFileArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.parent_id = m.parentid();
        a.parent_uuid = DashedUuidText(m.parentuuid());
        a.file_name = platform::Utf8ToUtf16(m.filename());
        a.fs_flags = m.fsflags();
        a.vesk_flags = m.veskflags();
        // Converted once and copied into all four times. Example: ctime 1700000000 gives
        // (1700000000 + 11644473600) × 10,000,000 = 133444736000000000, the value the test
        // expects.
        const uint64_t time = platform::UnixSecondsToFileTime(m.ctime());
        a.creation_time = a.access_time = a.write_time = a.change_time = time;
        a.file_size = m.filesize();
        a.version = m.version();
        a.key = m.key();
        return std::make_tuple(a);
      });
    case MSG_DeleteFile:
      return Row<VeskMsgDeleteFile>(code, bytes, length, h.msg_delete_file, [](const auto& m) {
        return std::make_tuple(ConvertHead(m.cmdhead()));
      });
    case MSG_RenameFile:
      return Row<VeskMsgRenameFile>(code, bytes, length, h.msg_rename_file, [](const auto& m) {
        MsgRenameFileArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.new_name = platform::Utf8ToUtf16(m.newname());
        a.parent_id = m.parentid();
        return std::make_tuple(a);
      });
    case MSG_SetVeskFlags:
      return Row<VeskMsgSetVeskFlags>(code, bytes, length, h.msg_set_vesk_flags, [](const auto& m) {
        MsgSetVeskFlagsArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.vesk_flags = m.veskflags();
        a.clear_flag = m.clearflag();
        a.diff_file = m.difffile();
        return std::make_tuple(a);
      });
    case MSG_SetAcl:
      // Notifications of this code carry the command's layout.
      return Row<VeskCmdSetAcl>(code, bytes, length, h.msg_set_acl, [](const auto& m) {
        // Only the group id and the dashed group GUID reach the handler; the rest of the message
        // is not passed on.
        return std::make_tuple(m.cmdhead().groupid(), DashedUuidText(m.cmdhead().groupuuid()));
      });
    case MSG_SetVersion:
      return Row<VeskMsgSetVersion>(code, bytes, length, h.msg_set_version, [](const auto& m) {
        MsgSetVersionArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.version = m.version();
        a.size = m.size();
        return std::make_tuple(a);
      });
    case MSG_FileLock:
      return Row<VeskMsgFileLock>(code, bytes, length, h.msg_file_lock, [](const auto& m) {
        MsgFileLockArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.lock = m.lock();
        a.locker_id = m.lockerid();
        return std::make_tuple(a);
      });
    case MSG_PeerQueryFile:
      return Row<VeskMsgPeerQueryFile>(code, bytes, length, h.peer_query_file, [](const auto& m) {
        PeerQueryFileArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.is_master_file = m.ismasterfile();
        a.from = m.from();
        return std::make_tuple(a);
      });
    case MSG_PeerGetData:
      return Row<VeskMsgPeerGetData>(code, bytes, length, h.peer_get_data, [](const auto& m) {
        PeerGetDataArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.offset = m.offset();
        a.length = m.len();
        a.from = m.from();
        return std::make_tuple(a);
      });
    case MSG_PeerPostData:
      return Row<VeskMsgPeerPostData>(code, bytes, length, h.peer_post_data, [](const auto& m) {
        PeerPostDataArgs a;
        a.head = ConvertHead(m.cmdhead());
        a.offset = m.offset();
        // The payload is copied out of the parsed message into the argument struct.
        a.data = m.data();
        return std::make_tuple(a);
      });
    default:
      return;  // no row: answered, nothing else happens
  }
}

// Serialises `reply` over the message; false when it does not fit.
bool WriteReply(const google::protobuf::MessageLite& reply, uint8_t* place, size_t capacity,
                uint32_t* reply_length) {
  size_t size = 0;
  // On failure *reply_length is set to 0, so the caller sends no reply.
  if (BuildMessageInto(reply, place, capacity, &size) != kVeskOk) {
    *reply_length = 0;
    return false;
  }
  *reply_length = static_cast<uint32_t>(size);
  return true;
}

}  // namespace

// Copies the current table, lets `edit` change the copy, then publishes it. Readers holding the
// old pointer keep the old table alive. `edit` runs with mu_ held, so it must not call back into
// this dispatcher.
void GuiDispatcher::UpdateHandlers(const std::function<void(GuiHandlers&)>& edit) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<GuiHandlers>(*handlers_);
  edit(*next);
  handlers_ = std::move(next);
}

// The returned shared_ptr keeps this table alive for as long as the caller holds it, even after a
// later UpdateHandlers replaces it.
std::shared_ptr<const GuiHandlers> GuiDispatcher::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_;
}

ResultCode GuiDispatcher::Dispatch(uint8_t* message, uint32_t length, size_t capacity,
                                   uint32_t* reply_length) {
  // An absent head, an absent code, a code the schema does not list and bytes
  // that are not a message all read as CMD_Status (0), which has no row.
  VeskCmdCode read_code = CMD_Status;
  // A read failure is only logged. Dispatch still goes on and answers, using CMD_Status as the
  // code.
  if (ReadCmdCode(message, length, &read_code) != kVeskOk) {
    platform::DebugOutput(kTag, "a message of %u bytes does not parse; dropped", length);
  }
  const int code = read_code;

  if (code == CMD_Test) {
    // The test reply carries kTestReplyDataSize bytes of 'A'. That is 0x30000 = 196608 bytes, and
    // 196616 serialised in the test, so a small `capacity` makes it fail to fit.
    VeskRetTest reply;
    reply.mutable_cmdhead()->set_cmdtype(CMD_Test);
    reply.set_data(std::string(kTestReplyDataSize, 'A'));
    if (!WriteReply(reply, message, capacity, reply_length)) {
      platform::DebugOutput(kTag, "test reply does not fit the channel");
    }
    // kVeskOk even when the reply did not fit; only *reply_length shows that.
    return kVeskOk;
  }

  // The temporary shared_ptr from Snapshot lives until the end of this statement, so the table
  // stays valid while handlers run.
  HandleRow(code, message, length, *Snapshot());

  // The reply is built only after HandleRow has finished reading the request, because it is
  // written over those same bytes.
  VeskRetStatus reply;
  reply.mutable_cmdhead()->set_cmdtype(CMD_Status);
  reply.mutable_status()->set_status(VESK2_SUCCESS);
  if (!WriteReply(reply, message, capacity, reply_length)) {
    platform::DebugOutput(kTag, "reply does not fit the channel");
  }
  return kVeskOk;
}

GuiDispatcher& ProcessGuiDispatcher() {
  // A function-local static is initialised once, even with several listener threads. The object is
  // never deleted, so no destructor runs at process exit.
  static GuiDispatcher* dispatcher = new GuiDispatcher();  // lives as long as the process
  return *dispatcher;
}

[[nodiscard]] ResultCode DispatchGuiCommand(uint8_t* message, uint32_t length, size_t capacity,
                                            uint32_t* reply_length) {
  return ProcessGuiDispatcher().Dispatch(message, length, capacity, reply_length);
}

}  // namespace vesk::client
