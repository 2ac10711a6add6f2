// ResultCode: the 32-bit status word of the whole system. Success is
// kVeskOk; every other value is a failure. Test with == kVeskOk, never by
// sign or zero. The values are fixed: they are shared with other programs.
#ifndef VESK_UTIL_RESULT_CODE_H_
#define VESK_UTIL_RESULT_CODE_H_

#include <cstdint>

using ResultCode = uint32_t;

// The low 16 bits of each code are its index in the text table of result_text.cc, so the codes run
// without gaps from here. Anything below, including 0, has no text.
inline constexpr ResultCode kVeskOk = 0x7FFF0000;
inline constexpr ResultCode kVeskError = 0x7FFF0001;
inline constexpr ResultCode kVeskNoMoreMemory = 0x7FFF0002;
inline constexpr ResultCode kVeskNoMoreBlocks = 0x7FFF0003;
inline constexpr ResultCode kVeskInodeInvalid = 0x7FFF0004;
inline constexpr ResultCode kVeskBlockInvalid = 0x7FFF0005;
inline constexpr ResultCode kVeskVersionMismatch = 0x7FFF0006;
// This and the next code are distinct values but share the text "Rpc status".
inline constexpr ResultCode kVeskRpcStatus1 = 0x7FFF0007;
inline constexpr ResultCode kVeskRpcStatus2 = 0x7FFF0008;
inline constexpr ResultCode kVeskItemExisted = 0x7FFF0009;
inline constexpr ResultCode kVeskItemNotExisted = 0x7FFF000A;
inline constexpr ResultCode kVeskParentNotExisted = 0x7FFF000B;
inline constexpr ResultCode kVeskDeny = 0x7FFF000C;
inline constexpr ResultCode kVeskVdiskExisting = 0x7FFF000D;
inline constexpr ResultCode kVeskPending = 0x7FFF000E;
inline constexpr ResultCode kVeskNetConnectionError = 0x7FFF000F;
inline constexpr ResultCode kVeskMoreBlocks = 0x7FFF0010;
// At offset 0x11 from kVeskOk, this code is table entry 17, "Can't open the containers."
inline constexpr ResultCode kVeskCantOpenContainers = 0x7FFF0011;
inline constexpr ResultCode kVeskRootGuidMismatch = 0x7FFF0012;
inline constexpr ResultCode kVeskUserOrPasswordError = 0x7FFF0013;
inline constexpr ResultCode kVeskAcceptorNotExisted = 0x7FFF0014;
inline constexpr ResultCode kVeskDiskSpaceShortage = 0x7FFF0015;
inline constexpr ResultCode kVeskVerifyContainersError = 0x7FFF0016;
inline constexpr ResultCode kVeskConnectBdError = 0x7FFF0017;
inline constexpr ResultCode kVeskServerNoFreeBlock = 0x7FFF0018;
inline constexpr ResultCode kVeskInodeHasDirtyData = 0x7FFF0019;
inline constexpr ResultCode kVeskLinkShareFileOnly = 0x7FFF001A;
inline constexpr ResultCode kVeskNoFileCantBeLinked = 0x7FFF001B;
inline constexpr ResultCode kVeskReconnectNewServer = 0x7FFF001C;
// This is a separate code from kVeskVersionMismatch, with its own text.
inline constexpr ResultCode kVeskClientVersionMismatch = 0x7FFF001D;
inline constexpr ResultCode kVeskNoNewShareItems = 0x7FFF001E;
inline constexpr ResultCode kVeskDedicatorNotFriend = 0x7FFF001F;
inline constexpr ResultCode kVeskUpdateAvailable = 0x7FFF0020;
inline constexpr ResultCode kVeskUserBlocked = 0x7FFF0021;
inline constexpr ResultCode kVeskUserLoggedIn = 0x7FFF0022;
inline constexpr ResultCode kVeskLockedByOther = 0x7FFF0023;
inline constexpr ResultCode kVeskFileLocked = 0x7FFF0024;
inline constexpr ResultCode kVeskPasswordChanged = 0x7FFF0025;
inline constexpr ResultCode kVeskTooManyItems = 0x7FFF0026;
inline constexpr ResultCode kVeskInterrupted = 0x7FFF0027;
inline constexpr ResultCode kVeskNoMatchedBlocks = 0x7FFF0028;
// This is the last code with a text, and VeskResultText returns "" above it. A static_assert in
// result_text.cc breaks the build unless the table has exactly one entry per code from kVeskOk to
// here, so a new code moves this bound and needs a text.
inline constexpr ResultCode kVeskNoDiffInfo = 0x7FFF0029;

// Closes the text table.
inline constexpr ResultCode kVeskResultTableEnd = 0xFFFFFFFF;

#endif  // VESK_UTIL_RESULT_CODE_H_
