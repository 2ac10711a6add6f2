// Bits of an inode record's server flag word (InodeRecord::server_flags):
// the file's flags as the server keeps them (VeskFlags of its messages),
// copied in by the tree merges and changed by the server's flag notices. The
// client clears kServerFirstBlockSynced itself.
//
// A master is an inode of container 0 (the drive's tree) or a folder of
// container 1; a diff inode lives in container 1 (the Diff folder). Where a
// bit reads differently on the two, its comment says so.
#ifndef VESK_CLIENT_COMMON_SERVER_FLAGS_H_
#define VESK_CLIENT_COMMON_SERVER_FLAGS_H_

#include <cstdint>

namespace vesk::client {

// 0x1. On a master: the file is read-only on the server; the read, resize,
// delete and mode handlers refuse it unless the client flag word lets them.
// On a diff inode: the server does not hold all its data yet (it is still
// being uploaded); the notice that clears it lets the transfers fetch the
// diff.
inline constexpr uint32_t kServerReadOnly = 0x1;
// 0x8: a special folder, a child of a container's root that has this bit
// and its kind's bit (the folder bits below). It cannot be deleted, and the
// shell's commands refuse it.
inline constexpr uint32_t kServerSpecialFolder = 0x8;
// 0x10, folder: a protected folder; on a drive that is neither personal nor
// full-rights its files are limited to attribute access.
inline constexpr uint32_t kServerProtectedFolder = 0x10;
// 0x40, master: the file's first block is as the server has it. A write into
// that block clears it.
inline constexpr uint32_t kServerFirstBlockSynced = 0x40;
// 0x80 and 0x8000: the entry is hidden from directory listings; a tree
// merge that creates one tells the shell nothing.
inline constexpr uint32_t kServerHiddenA = 0x80;
inline constexpr uint32_t kServerHiddenB = 0x8000;
// 0x100, folder: what is created in it stays local (its children get
// kSyncNeverSent). With kServerSpecialFolder: the "Deleted" folder of
// container 1 (special-folder kind 3).
inline constexpr uint32_t kServerLocalOnlyChildren = 0x100;
// 0x4000, master: the server wants to hear of the file's growth (the write
// handler reports it).
inline constexpr uint32_t kServerReportGrowth = 0x4000;

// The kind bits of a special folder (with kServerSpecialFolder).
// 0x2: the received-documents folder of container 0 (kind 0); its subtree is
// merged by the inbox merge.
inline constexpr uint32_t kServerInboxFolder = 0x2;
// 0x800: the "Diff" folder of container 1 (kind 1).
inline constexpr uint32_t kServerDiffFolder = 0x800;
// 0x1000: special-folder kind 2; no folder of it is known.
inline constexpr uint32_t kServerKind2Folder = 0x1000;
// 0x2000: the folder of container 0 whose files are downloaded first
// (kind 4).
inline constexpr uint32_t kServerPriorityFolder = 0x2000;
// 0x10000: the holding folder of container 0 (kind 5). The tree merge moves
// the items the server no longer has into it and never moves it itself; a
// rename into it tells the server nothing.
inline constexpr uint32_t kServerHoldingFolder = 0x10000;

}  // namespace vesk::client

#endif  // VESK_CLIENT_COMMON_SERVER_FLAGS_H_
