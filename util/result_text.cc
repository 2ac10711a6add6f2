// The English texts of the result codes, byte for byte as other programs of
// the system show them.

#include "util/vesk_util.h"

namespace {

// Indexed by the low 16 bits of the code; kVeskOk is entry 0.
constexpr const char* kResultTexts[] = {
    "Ok.",
    "Error.",
    "No more memory.",
    "No more blocks.",
    "Inode is invalid.",
    "Block is invalid.",
    "Filesystem version dismatches.",
    "Rpc status",
    "Rpc status",
    "Item existed.",
    "Item is not existed.",
    "Parent is not existed.",
    "Deny.",
    "Vdisk already existing.",
    "Pending.",
    "Net connection error.",
    "There are more blocks.",
    "Can't open the containers.",
    "User root guid is mismatched with container root guid.",
    "User or password error.",
    "Acceptor is not existed",
    "Disk space is shortage.",
    "Verify containers error.",
    "Connect BD error.",
    "Storage server has no free block to allocate.",
    "Inode has dirty data.",
    "Link share type cant share dir. Accept file only.",
    "No file cant be linked.",
    "Reconnect the new server.",
    "The client version is mismatched.",
    "There aren't new share items.",
    "The dedicator is not accepter's friend.",
    "There is vesk update.",
    "The user is blocked.",
    "The user login already.",
    "The file was locked by other.",
    "The file was locked.",
    "Password has been changed",
    "Includes too many items",
    "Process is interrupted",
    "No matched blocks found",
    "No diff info of the basefile",
};

// Counted from the array itself, so it follows any edit of the list: 42 entries, at indices 0 to
// 0x29.
constexpr uint32_t kResultCount = sizeof kResultTexts / sizeof kResultTexts[0];
// Breaks the build when the list and the range kVeskOk..kVeskNoDiffInfo differ in length, for
// example when a text is added without its code.
static_assert(kResultCount == kVeskNoDiffInfo - kVeskOk + 1, "one text per defined code");

}  // namespace

// Returns a string literal with static lifetime, never null; unknown codes give the empty string.
extern "C" VESK_UTIL_API const char* VeskResultText(ResultCode code) {
  // Codes below kVeskOk are turned away before the unsigned subtraction. Above the range,
  // kVeskNoDiffInfo + 1 gives offset 42, equal to the count, and kVeskResultTableEnd gives
  // 0x8000FFFF; both are rejected.
  if (code < kVeskOk || code - kVeskOk >= kResultCount) return "";
  // kVeskNoDiffInfo gives offset 0x29, the last entry.
  return kResultTexts[code - kVeskOk];
}
