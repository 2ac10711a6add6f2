// The refusals of a delete, shared by DELETE and by the rename that
// replaces an item: the node's attribute-only mark, the server's no-delete
// flag, rights, a directory that still holds items, and a link count that
// leaves the item another name. Asked under the item's spin lock.
#ifndef VESK_CLIENT_FS_DELETE_RULES_H_
#define VESK_CLIENT_FS_DELETE_RULES_H_

#include <cstdint>

#include "client/fs/fsd_call.h"
#include "client/volume/mcb.h"
#include "core/records.h"

namespace vesk::client {

// kNtSuccess when `r` (node `node`) may be deleted, else the status of the
// refusal.
uint32_t DeleteRefusal(const FsdCall& call, const core::InodeRecord* r, const Mcb* node);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_DELETE_RULES_H_
