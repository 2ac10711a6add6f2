/*
 * Fills the dispatcher's handler table with the settings commands and the remote-change builders,
 * and the queue hooks with the lock and access functions; RemoteTest sets the same hooks for its
 * tests.
 */
#include "client/sync/remote/remote_wiring.h"

#include "client/sync/remote/remote_namespace.h"
#include "client/sync/remote/remote_settings.h"
#include "client/sync/remote/server_lock.h"

namespace vesk::client {

void AddRemoteGuiHandlers(GuiHandlers* h) {
  h->tell_net_speed = OnCmdTellNetSpeed;
  h->set_drive_label = OnCmdSetDriveLabel;
  h->set_group_readonly = OnCmdSetGroupReadonly;
  h->msg_create_file = OnMsgCreateFile;
  h->msg_delete_file = OnMsgDeleteFile;
  h->msg_rename_file = OnMsgRenameFile;
  h->msg_set_vesk_flags = OnMsgSetVeskFlags;
  h->msg_set_acl = OnMsgSetAcl;
  h->msg_set_version = OnMsgSetVersion;
  h->msg_file_lock = OnMsgFileLock;
}

// Sets four hooks and leaves every other field of the table as the caller had it.
void AddRemoteQueueHooks(QueueHooks* hooks) {
  hooks->signal_lock_reply = SignalLockReply;
  hooks->can_release_server_lock = CanReleaseServerLock;
  hooks->clear_server_lock = ClearServerLock;
  hooks->post_set_access = PostSetAccess;
}

}  // namespace vesk::client
