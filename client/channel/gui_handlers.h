// The handlers that the GUI dispatcher calls, one per row of its table, and
// the converted values each is given. Each row's owner (volumes, sync engine,
// start-up, self-update) registers its handler at start-up, before the GUI
// listeners run; a row without a handler is answered like every other
// message and nothing else happens.
//
// Converted values live only for the call: a handler that keeps anything
// copies it. Every UUID text is in the dashed 36-character form (empty when
// the message carried none or carried a malformed one), every name is UTF-16,
// every time is a FILETIME.
#ifndef VESK_CLIENT_CHANNEL_GUI_HANDLERS_H_
#define VESK_CLIENT_CHANNEL_GUI_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesk {
class ProcBlackList;
class VeskCmdMount;
class VeskCmdShrinkDisk;
class VeskCmdUnmount;
class VeskCmdUpdateClient;
class VeskCmdUpdateLocalDirTree;
class VeskCmdUserInfo;
}  // namespace vesk

namespace vesk::client {

// The head fields that identify sender, volume and file, converted.
struct GuiMsgHead {
  std::string client_uuid;
  std::string group_uuid;
  std::string file_uuid;
  int32_t group_id = 0;
  int32_t container_id = 0;
  int32_t cmd_id = 0;
  int64_t file_id = 0;
  int64_t client_id = 0;
};

struct MsgCreateFileArgs {
  GuiMsgHead head;
  int64_t parent_id = 0;
  std::string parent_uuid;
  std::u16string file_name;
  int32_t fs_flags = 0;
  int32_t vesk_flags = 0;
  // The message carries one time; it becomes all four times of the new file.
  uint64_t creation_time = 0;
  uint64_t access_time = 0;
  uint64_t write_time = 0;
  uint64_t change_time = 0;
  int64_t file_size = 0;
  int32_t version = 0;
  int64_t key = 0;
};

struct MsgRenameFileArgs {
  GuiMsgHead head;
  std::u16string new_name;
  int64_t parent_id = 0;
};

struct MsgSetVeskFlagsArgs {
  GuiMsgHead head;
  int32_t vesk_flags = 0;
  int32_t clear_flag = 0;
  int32_t diff_file = 0;
};

struct MsgSetVersionArgs {
  GuiMsgHead head;
  int32_t version = 0;
  int64_t size = 0;
};

struct MsgFileLockArgs {
  GuiMsgHead head;
  int32_t lock = 0;
  int64_t locker_id = 0;
};

struct PeerQueryFileArgs {
  GuiMsgHead head;  // head.client_id: the asking client
  int32_t is_master_file = 0;
  int32_t from = 0;  // a DATA_PATH value
};

struct PeerGetDataArgs {
  GuiMsgHead head;  // head.client_id: the asking client; head.cmd_id: its request number
  int64_t offset = 0;
  int64_t length = 0;
  int32_t from = 0;
};

struct PeerPostDataArgs {
  GuiMsgHead head;
  int64_t offset = 0;
  std::string_view data;  // points into the parsed message; copy to keep
};

struct CreateHistoryFileArgs {
  int32_t group_id = 0;
  std::string file_uuid;
  int32_t inode_no = 0;
  int64_t file_id = 0;
  int32_t version = 0;
};

struct GuiHandlers {
  // Commands of the GUI program.
  std::function<void(int32_t net_speed)> tell_net_speed;
  std::function<void(const VeskCmdUpdateClient&)> update_client;
  std::function<void(int32_t group_id, const std::u16string& group_name)> set_drive_label;
  std::function<void(int32_t group_id, int32_t read_only)> set_group_readonly;
  std::function<void(const ProcBlackList&)> proc_black_list;
  std::function<void(int32_t drive_no, int32_t group_id)> require_update_local_dir_tree;
  std::function<void(const VeskCmdMount&)> mount;
  std::function<void(const VeskCmdUserInfo&)> user_info;
  std::function<void(const VeskCmdUnmount&)> unmount;
  std::function<void(const VeskCmdUpdateLocalDirTree&)> update_local_dir_tree;
  std::function<void(const VeskCmdShrinkDisk&)> shrink_disk;
  std::function<void(const CreateHistoryFileArgs&)> create_history_file;
  // Server notifications.
  std::function<void(const MsgCreateFileArgs&)> msg_create_file;
  std::function<void(const GuiMsgHead&)> msg_delete_file;
  std::function<void(const MsgRenameFileArgs&)> msg_rename_file;
  std::function<void(const MsgSetVeskFlagsArgs&)> msg_set_vesk_flags;
  std::function<void(int32_t group_id, const std::string& group_uuid)> msg_set_acl;
  std::function<void(const MsgSetVersionArgs&)> msg_set_version;
  std::function<void(const MsgFileLockArgs&)> msg_file_lock;
  // Peer requests and data.
  std::function<void(const PeerQueryFileArgs&)> peer_query_file;
  std::function<void(const PeerGetDataArgs&)> peer_get_data;
  std::function<void(const PeerPostDataArgs&)> peer_post_data;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_GUI_HANDLERS_H_
