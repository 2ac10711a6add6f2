// Bits of a tree node's state flags (Mcb::state_flags): state that lives
// only in memory, changed atomically without the tree lock. The busy marks
// (kMcbDeleting, kMcbResizing, kMcbWriting) tell the transfers to keep off
// the file while a driver request works on it.
#ifndef VESK_CLIENT_VOLUME_NODE_FLAGS_H_
#define VESK_CLIENT_VOLUME_NODE_FLAGS_H_

#include <cstdint>

namespace vesk::client {

// 0x1: a file waits for or is in upload; the overlay answer shows it.
inline constexpr uint16_t kMcbUploading = 0x1;
// 0x4: the delete handler or the deletion of a diff file is deleting it.
inline constexpr uint16_t kMcbDeleting = 0x4;
// 0x8: a rename is working on the item.
inline constexpr uint16_t kMcbRenaming = 0x8;
// 0x10: the set-time handler is working on the item.
inline constexpr uint16_t kMcbSettingTimes = 0x10;
// 0x20, 0x40, 0x80: the steps of a resize: expanding, truncating, setting
// the size.
inline constexpr uint16_t kMcbExpanding = 0x20;
inline constexpr uint16_t kMcbTruncating = 0x40;
inline constexpr uint16_t kMcbSettingSize = 0x80;
// 0x100: the resize handler is working on the file.
inline constexpr uint16_t kMcbResizing = 0x100;
// 0x200: the write handler is working on the file.
inline constexpr uint16_t kMcbWriting = 0x200;
// 0x400: the file is limited to attribute access (access, write, resize and
// delete handlers).
inline constexpr uint16_t kMcbAttributeAccessOnly = 0x400;
// 0x800: posted data from a peer is being written into the file; the
// overlay answer shows it.
inline constexpr uint16_t kMcbWritingPostedData = 0x800;
// 0x1000: the file's download ran fast; on an access-on-demand drive the
// access check then lets it be read before its data is complete.
inline constexpr uint16_t kMcbFastDownload = 0x1000;
// 0x2000: the last tree merge found no counterpart of the item on the
// server.
inline constexpr uint16_t kMcbMissingOnServer = 0x2000;
// 0x4000: a rename notice from the server was not applied because our own
// rename of the item was still owed; the queue asks for a tree refresh once
// ours is answered.
inline constexpr uint16_t kMcbRemoteRenameSkipped = 0x4000;
// 0x8000: the server refused a rename or move of ours of the item: the
// place it has here is not the server's, until a tree merge finds it where
// it is.
inline constexpr uint16_t kMcbPlaceRefused = 0x8000;

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_NODE_FLAGS_H_
