// What every request handler checks first: the group the head names must be
// one of the sender's, and the item it names must lie in that group.
#ifndef VESK_SIM_SERVER_REQUEST_SCOPE_H_
#define VESK_SIM_SERVER_REQUEST_SCOPE_H_

#include <optional>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "sim/server/names.h"
#include "sim/server/replies.h"
#include "sim/server/server_store.h"

namespace vesk::sim {

// The sender's membership of the head's group (by GroupID, else by
// GroupUUID); VESK2_DENY when the sender is no member.
inline int GroupOfHead(ServerStore& store, int64_t user_id, const VeskCmdHead& head,
                       GroupRow* group) {
  const std::optional<std::string> uuid = NormalizeUuid(head.groupuuid());
  for (const GroupRow& g : store.GroupsOfUser(user_id)) {
    if ((head.groupid() != 0 && g.id == head.groupid()) ||
        (head.groupid() == 0 && uuid && g.uuid == *uuid)) {
      *group = g;
      return VESK2_SUCCESS;
    }
  }
  return VESK2_DENY;
}

// Changes need write rights in the group.
inline int WritableGroup(ServerStore& store, int64_t user_id, const VeskCmdHead& head,
                         GroupRow* group) {
  const int status = GroupOfHead(store, user_id, head, group);
  if (status != VESK2_SUCCESS) return status;
  return (group->rights & 1) != 0 ? VESK2_READONLY : VESK2_SUCCESS;
}

enum class Access { kRead, kWrite };

// Parses the request and finds its group, checking the sender's rights; the
// refusal to answer when either fails.
template <typename Command>
std::optional<std::string> OpenRequest(ServerStore& store, int64_t user_id,
                                       const std::string& message, Access access, Command* cmd,
                                       GroupRow* group) {
  if (!ParseRequest(message, cmd)) return StatusReply(VESK2_ERROR);
  const int status = access == Access::kWrite ? WritableGroup(store, user_id, cmd->cmdhead(), group)
                                              : GroupOfHead(store, user_id, cmd->cmdhead(), group);
  if (status != VESK2_SUCCESS) return StatusReply(status);
  return std::nullopt;
}

inline std::optional<ItemRow> ItemInGroup(ServerStore& store, const GroupRow& group, int64_t id) {
  std::optional<ItemRow> item = store.ItemById(id);
  if (!item || item->group_id != group.id) return std::nullopt;
  return item;
}

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_REQUEST_SCOPE_H_
