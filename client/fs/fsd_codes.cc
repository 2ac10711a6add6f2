/*
 * Maps each function code to its row in a fixed table indexed by the code itself, so a lookup is
 * one bounds check and one array read. Each row gives the dispatcher the name, the handler, the
 * minimum request length, the reply size and the remount flag. Rows with no handler are kept as
 * placeholders so every index still equals its code.
 */
#include "client/fs/fsd_codes.h"

#include <array>

#include "client/fs/fsd_handlers.h"

namespace vesk::client {
namespace {

// Request sizes are the header and the body up to its last field read.
constexpr std::array<FsdCodeRow, kFsdLastCode + 1> kCodes = {{
    /* 0 */ {"", nullptr, 0, 0, false},
    /* 1 */ {"VESK_FUNC_LOAD_SUPER", kuLoadSuper, 24, 128, false},
    /* 2 */ {"VESK_FUNC_SAVE_SUPER", kuSaveSuper, 120, 24, true},
    /* 3 */ {"VESK_FUNC_LOAD_GROUP", nullptr, 0, 0, false},
    /* 4 */ {"VESK_FUNC_UNLOAD_INODE", kuUnloadInode, 36, 24, false},
    /* 5 */ {"VESK_FUNC_LOAD_INODE", kuLoadInode, 28, 88, false},
    /* 6 */ {"VESK_FUNC_SAVE_INODE", nullptr, 0, 0, false},
    /* 7 */ {"VESK_FUNC_READ_INODE", kuReadInode, 40, kFsdDataReply, false},
    /* 8 */ {"VESK_FUNC_WRITE_INODE", kuWriteInode, 52, 32, true},
    /* 9 */ {"VESK_FUNC_EXPAND_INODE", nullptr, 0, 0, false},
    /* 10 */ {"VESK_FUNC_NEW_INODE", nullptr, 0, 0, false},
    /* 11 */ {"VESK_FUNC_FREE_INODE", kuFreeInode, 32, 24, false},
    /* 12 */ {"VESK_FUNC_TRUNCATE_INODE", nullptr, 0, 0, false},
    /* 13 */ {"VESK_FUNC_RESIZE_INODE", kuResizeInode, 48, 32, true},
    /* 14 */ {"VESK_FUNC_ADD_DEL_ENTRY", nullptr, 0, 0, false},
    /* 15 */ {"VESK_FUNC_FIND_ENTRY", kuFindEntry, 32, 544, false},
    /* 16 */ {"VESK_FUNC_CREATE_INODE", kuCreateInode, 44, 32, true},
    /* 17 */ {"VESK_FUNC_IS_DIR_EMPTY", kuIsDirEmpty, 28, 32, false},
    /* 18 */ {"VESK_FUNC_RENAME", kuRename, 48, 24, true},
    /* 19 */ {"VESK_FUNC_DELETE", kuDelete, 40, 32, true},
    /* 20 */ {"VESK_FUNC_SET_INODE_TIME", kuSetInodeTime, 64, 24, true},
    /* 21 */ {"VESK_FUNC_SET_INODE_MODE", kuSetInodeMode, 29, 24, true},
    /* 22 */ {"VESK_FUNC_GET_DIR_ENTRY", kuGetDirEntry, 44, 576, false},
    /* 23 */ {"VESK_FUNC_CHECK_INODE_ACCESS", kuCheckInodeAccess, 36, 32, false},
    /* 24 */ {"VESK_FUNC_CHECK_PROCESS_ACCESS", kuCheckProcessAccess, 28, 32, false},
    /* 25 */ {"VESK_FUNC_CHECK_SPACE", kuCheckSpace, 44, 32, false},
}};

}  // namespace

const FsdCodeRow* FindFsdCode(uint32_t code) {
  // The bound test runs first so that an index above kFsdLastCode never reads past the table;
  // 0xFFFFFFFF, for example, returns none without any array access. Because the code is unsigned,
  // no negative index can reach the table. A row inside the bound whose handler is null, such as
  // code 3, also returns none, so the caller never has to check the handler again.
  if (code > kFsdLastCode || kCodes[code].handler == nullptr) return nullptr;
  return &kCodes[code];
}

}  // namespace vesk::client
