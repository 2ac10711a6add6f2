/*
 * Checks VeskResultText against texts spelled out in full, including the odd spellings and the two
 * shared "Rpc status" texts, and checks that codes just outside the defined range give "". The
 * second test walks every defined code and requires a non-empty text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "util/vesk_util.h"

namespace {

TEST(ResultTextTest, Texts) {
  const struct {
    ResultCode code;
    const char* text;
  } cases[] = {
      {kVeskOk, "Ok."},
      {kVeskError, "Error."},
      {kVeskVersionMismatch, "Filesystem version dismatches."},
      {kVeskRpcStatus1, "Rpc status"},
      {kVeskRpcStatus2, "Rpc status"},
      {kVeskCantOpenContainers, "Can't open the containers."},
      {kVeskRootGuidMismatch, "User root guid is mismatched with container root guid."},
      {kVeskAcceptorNotExisted, "Acceptor is not existed"},
      {kVeskLinkShareFileOnly, "Link share type cant share dir. Accept file only."},
      {kVeskNoNewShareItems, "There aren't new share items."},
      {kVeskDedicatorNotFriend, "The dedicator is not accepter's friend."},
      {kVeskNoDiffInfo, "No diff info of the basefile"},
      {kVeskNoDiffInfo + 1, ""},
      {kVeskResultTableEnd, ""},
      {kVeskOk - 1, ""},
      {0, ""},
  };
  // std::hex makes a failure print the code in hex, as the constants are written.
  for (const auto& c : cases) EXPECT_STREQ(VeskResultText(c.code), c.text) << std::hex << c.code;
}

// Every defined code has a text that fits the 256-byte field of the table.
TEST(ResultTextTest, EveryCodeHasAText) {
  for (ResultCode code = kVeskOk; code <= kVeskNoDiffInfo; ++code) {
    size_t length = std::strlen(VeskResultText(code));
    EXPECT_GT(length, 0u) << std::hex << code;
    // Staying under 256 leaves the last byte of the field for the terminating zero.
    EXPECT_LT(length, 256u);
  }
}

}  // namespace
