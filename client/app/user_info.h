// The user-information command: the GUI program tells the client who the
// user and this client are on the server.
#ifndef VESK_CLIENT_APP_USER_INFO_H_
#define VESK_CLIENT_APP_USER_INFO_H_

#include <cstdint>
#include <string_view>

namespace vesk {
class VeskCmdUserInfo;
}  // namespace vesk

namespace vesk::client {

// Stores the identity in the ClientState. The UUID texts may come in either
// GUID text form. A text that is not a GUID leaves that field as it was; the
// numbers are always stored. Does nothing before start-up made the state.
void StoreUserInfo(std::string_view user_uuid, std::string_view client_uuid, int64_t client_id,
                   int32_t user_id);

// The command's fields as StoreUserInfo takes them.
void OnCmdUserInfo(const VeskCmdUserInfo& message);

// Registers OnCmdUserInfo with the GUI dispatcher. Until it runs the
// client's own user id is 0, so every server lock would look foreign.
void RegisterUserInfoHandler();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_USER_INFO_H_
