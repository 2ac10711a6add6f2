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
ResultCode kuFindEntry(FsdCall& call);
ResultCode kuCreateInode(FsdCall& call);
ResultCode kuIsDirEmpty(FsdCall& call);
ResultCode kuSetInodeTime(FsdCall& call);
ResultCode kuSetInodeMode(FsdCall& call);
ResultCode kuGetDirEntry(FsdCall& call);

// Rename and delete (rename_handler.cc, delete_handler.cc).
ResultCode kuRename(FsdCall& call);
ResultCode kuDelete(FsdCall& call);

// File data (data_handlers.cc).
ResultCode kuReadInode(FsdCall& call);
ResultCode kuWriteInode(FsdCall& call);
ResultCode kuResizeInode(FsdCall& call);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_HANDLERS_H_
