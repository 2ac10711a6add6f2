/*
 * Turns the GUI program's user-information command into the stored client identity.
 * RegisterUserInfoHandler installs a dispatcher handler that calls OnCmdUserInfo, which hands the
 * message fields to StoreUserInfo. StoreUserInfo edits a copy of the ClientState identity and
 * writes the whole copy back.
 */
#include "client/app/user_info.h"

#include <optional>
#include <string>

#include "client/channel/gui_dispatcher.h"
#include "client/common/guid_text.h"
#include "client/volume/volume_table.h"
#include "platform/debug_log.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {

void StoreUserInfo(std::string_view user_uuid, std::string_view client_uuid, int64_t client_id,
                   int32_t user_id) {
  ClientState* state = GetClientState();
  if (state == nullptr) return;
  // Working on a copy and writing it back once means a malformed UUID keeps the previously stored
  // value for that field.
  ClientIdentity identity = state->Identity();
  // UuidStr32To36 gives no value for malformed text, and the dashed result is what gets stored.
  if (std::optional<std::string> dashed = UuidStr32To36(user_uuid)) {
    identity.user_uuid = *dashed;
  } else {
    platform::DebugOutput("client", "user information with a malformed user UUID");
  }
  Guid parsed{};
  if (UuidFromStr(client_uuid, &parsed)) {
    identity.client_uuid = parsed;
  } else {
    platform::DebugOutput("client", "user information with a malformed client UUID");
  }
  identity.client_id = client_id;
  identity.user_id = user_id;
  state->SetIdentity(identity);
}

void OnCmdUserInfo(const VeskCmdUserInfo& message) {
  StoreUserInfo(message.useruuid(), message.clientuuid(), message.clientid(), message.userid());
}

void RegisterUserInfoHandler() {
  ProcessGuiDispatcher().UpdateHandlers(
      [](GuiHandlers& h) { h.user_info = [](const VeskCmdUserInfo& m) { OnCmdUserInfo(m); }; });
}

}  // namespace vesk::client
