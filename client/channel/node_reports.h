// The tree-node forms of the reports: the file-error report to the GUI
// program and the shell change notices, for an item named by its node in the
// drive's main container. What the report needs of the node (its name, its
// drive path) is read under the container's tree lock; the report is sent
// after the lock is released, so no tree lock is held while a channel or the
// shell is waited for. The caller holds the node (McbHold).
#ifndef VESK_CLIENT_CHANNEL_NODE_REPORTS_H_
#define VESK_CLIENT_CHANNEL_NODE_REPORTS_H_

#include <cstdint>
#include <string_view>

#include "client/volume/mcb.h"

namespace vesk::client {

// Sends nothing for a detached node.
void SendFileErrorMsg(int32_t drive, int32_t error_code, Mcb* node);

// 0 when a notice was sent; 1 when none was (no path, or an event that
// sends none).
int NotifyShellChange(int32_t drive, uint32_t event, Mcb* node, std::u16string_view old_name);
void NotifyShellRefresh(int32_t drive, Mcb* node);

}  // namespace vesk::client

#endif  // VESK_CLIENT_CHANNEL_NODE_REPORTS_H_
