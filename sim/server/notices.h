// The notifications the server sends a group's clients when something in the
// group changed. `sender` names the client that made the change (its
// ClientUUID and ClientID go into the head, so it can ignore its own).
#ifndef VESK_SIM_SERVER_NOTICES_H_
#define VESK_SIM_SERVER_NOTICES_H_

#include <string>

#include "sim/server/server_store.h"

namespace vesk {
class VeskCmdHead;
}

namespace vesk::sim {

struct Sender {
  std::string uuid;
  int64_t id = 0;
};

void FillNoticeHead(VeskCmdHead* head, int code, const GroupRow& group, const ItemRow* item,
                    const Sender& sender);

std::string CreateNotice(const GroupRow& group, const ItemRow& item, const ItemRow& parent,
                         const Sender& sender);
std::string DeleteNotice(const GroupRow& group, const ItemRow& item, const Sender& sender);
std::string RenameNotice(const GroupRow& group, const ItemRow& item, const ItemRow& parent,
                         const std::string& old_name, const Sender& sender);
std::string SetVersionNotice(const GroupRow& group, const ItemRow& master, const Sender& sender);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_NOTICES_H_
