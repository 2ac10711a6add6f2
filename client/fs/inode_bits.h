// Bits of the inode record's flag word and server flag word that the
// namespace and data handlers read and set. Their meaning is fixed by the
// stored records and shared with the sync engine. The sync-flag bits are in
// client/common/sync_flags.h.
#ifndef VESK_CLIENT_FS_INODE_BITS_H_
#define VESK_CLIENT_FS_INODE_BITS_H_

#include <cstdint>

namespace vesk::client::inode_bits {

// flag_word
inline constexpr uint32_t kModifiedSinceDiff = 0x08;
inline constexpr uint32_t kMovePending = 0x10;
inline constexpr uint32_t kRenamePending = 0x20;
inline constexpr uint32_t kTruncatedAllocation = 0x40;
inline constexpr uint32_t kSizeChanged = 0x02;
inline constexpr uint32_t kAttributesChanged = 0x01;
inline constexpr uint32_t kTimesChanged = 0x04;

// server_flags
inline constexpr uint32_t kServerReadOnly = 0x01;
inline constexpr uint32_t kServerNoDelete = 0x08;
inline constexpr uint32_t kServerFirstBlockSynced = 0x40;
inline constexpr uint32_t kServerHiddenA = 0x80;
inline constexpr uint32_t kServerLocalOnlyChildren = 0x100;
inline constexpr uint32_t kServerReportGrowth = 0x4000;
inline constexpr uint32_t kServerHiddenB = 0x8000;
inline constexpr uint32_t kServerSilentFolder = 0x10000;

}  // namespace vesk::client::inode_bits

#endif  // VESK_CLIENT_FS_INODE_BITS_H_
