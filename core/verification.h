// The verification record ".vrf": eleven 16-byte slots in the order of the
// container files ".sup" to ".fdb"; each holds the XOR of the MD4 digests of
// the file's consecutive 1024-byte pieces (the last piece as long as what
// remains; an empty file gives zero). The data file's slot is always zero.
// It is written when a container is closed in order and read at open.
#ifndef VESK_CORE_VERIFICATION_H_
#define VESK_CORE_VERIFICATION_H_

#include <array>
#include <cstdint>
#include <string>

#include "core/container.h"
#include "util/result_code.h"

namespace vesk::core {

inline constexpr size_t kVerificationSlot = 16;
inline constexpr size_t kVerificationRecordSize = 176;
using VerificationRecord = std::array<uint8_t, kVerificationRecordSize>;

// Digests the ten metadata files named in `paths`; false when one cannot be
// opened or read.
bool DigestContainerFiles(const std::array<std::string, kFileCount>& paths,
                          VerificationRecord* record);

// Reads the stored record: kVeskCantOpenContainers when ".vrf" cannot be
// opened, kVeskError when 176 bytes cannot be read.
[[nodiscard]] ResultCode ReadVerificationRecord(const std::string& path,
                                                VerificationRecord* record);

// Digests the files and replaces ".vrf" with the result, atomically (a new
// file renamed over the old one). When a file cannot be digested or the
// record cannot be written, the old record stays. Call while nothing writes
// to the files (closed, or mapped by a slot no export can reach yet).
bool WriteVerificationRecord(const std::array<std::string, kFileCount>& paths);

}  // namespace vesk::core

#endif  // VESK_CORE_VERIFICATION_H_
