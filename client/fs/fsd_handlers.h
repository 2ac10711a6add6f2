// The handlers of the driver's file-system requests, one per served
// function code (the code table in fsd_codes.cc names each with its
// request and reply sizes).
#ifndef VESK_CLIENT_FS_FSD_HANDLERS_H_
#define VESK_CLIENT_FS_FSD_HANDLERS_H_

#include "client/fs/fsd_call.h"

namespace vesk::client {

// Superblock and inode loads (load_handlers.cc).
ResultCode kuLoadSuper(FsdCall& call);
ResultCode kuSaveSuper(FsdCall& call);
ResultCode kuLoadInode(FsdCall& call);
ResultCode kuUnloadInode(FsdCall& call);
ResultCode kuFreeInode(FsdCall& call);

// Access checks (access_handlers.cc).
ResultCode kuCheckInodeAccess(FsdCall& call);
ResultCode kuCheckProcessAccess(FsdCall& call);

// Free space before a write (space_handler.cc).
ResultCode kuCheckSpace(FsdCall& call);

}  // namespace vesk::client

#endif  // VESK_CLIENT_FS_FSD_HANDLERS_H_
