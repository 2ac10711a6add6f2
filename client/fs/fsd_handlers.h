// The handlers of the driver's file-system requests, one per served
// function code (the code table in fsd_codes.cc names each with its
// request and reply sizes).
#ifndef VESK_CLIENT_FS_FSD_HANDLERS_H_
#define VESK_CLIENT_FS_FSD_HANDLERS_H_

#include "client/fs/fsd_call.h"

namespace vesk::client {

// Superblock and inode loads (load_handlers.cc).
[[nodiscard]] ResultCode kuLoadSuper(FsdCall& call);
[[nodiscard]] ResultCode kuSaveSuper(FsdCall& call);
[[nodiscard]] ResultCode kuLoadInode(FsdCall& call);
[[nodiscard]] ResultCode kuUnloadInode(FsdCall& call);
[[nodiscard]] ResultCode kuFreeInode(FsdCall& call);

// Access checks (access_handlers.cc).
[[nodiscard]] ResultCode kuCheckInodeAccess(FsdCall& call);
[[nodiscard]] ResultCode kuCheckProcessAccess(FsdCall& call);

// Free space before a write (space_handler.cc).
[[nodiscard]] ResultCode kuCheckSpace(FsdCall& call);

// Names: lookup, create, listing, times and attributes (name_handlers.cc).
[[nodiscard]] ResultCode kuFindEntry(FsdCall& call);
[[nodiscard]] ResultCode kuCreateInode(FsdCall& call);
[[nodiscard]] ResultCode kuIsDirEmpty(FsdCall& call);
[[nodiscard]] ResultCode kuSetInodeTime(FsdCall& call);
[[nodiscard]] ResultCode kuSetInodeMode(FsdCall& call);
[[nodiscard]] ResultCode kuGetDirEntry(FsdCall& call);

// Rename and delete (rename_handler.cc, delete_handler.cc).
[[nodiscard]] ResultCode kuRename(FsdCall& call);
[[nodiscard]] ResultCode kuDelete(FsdCall& call);

// File data (data_handlers.cc).
[[nodiscard]] ResultCode kuReadInode(FsdCall& call);
[[nodiscard]] ResultCode kuWriteInode(FsdCall& call);
[[nodiscard]] ResultCode kuResizeInode(FsdCall& call);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_HANDLERS_H_
