/*
 * Checks the control requests against golden byte images and the answer mapping against scripted
 * loopback answers. One test compares the exact records sent for all four request kinds, and one
 * checks the 64-bit volume size. Two case tables cover the mount and release outcomes, and the
 * last two cover the delivered flag for flag requests and for a short answer.
 */
#include "client/volume/fsd_control_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/fs/loopback_driver_channel.h"

namespace vesk::client {
namespace {

using Answer = LoopbackDriverChannel::ScriptedAnswer;
using Bytes = std::vector<uint8_t>;

// Golden requests, written out byte by byte as the driver reads them.
TEST(FsdControlRequestTest, TheFourRequestsAreSentByteForByte) {
  LoopbackDriverChannel channel;
  // 40960 blocks of 256 KiB: a 10 GiB volume (0x2'8000'0000 bytes) on drive 7.
  SendMountRequest(channel, 40960, 262144, 7);
  SendReleaseRequest(channel, 25, true);
  SendReleaseRequest(channel, 3, false);
  SetFsdFlags(channel, 1);
  SetFsdClientFlags(channel, 3);

  const Bytes kMount = {0x57, 0x52, 0x57, 0x52, 0x01, 0x00, 0x57, 0x52,  // "WRWR", 0x52570001
                        0,    0,    0,    0,    0,    0,    0,    0,     // reserved
                        0x00, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00,  // volume size
                        0x00, 0x02, 0x00, 0x00,                          // sector size 512
                        0x07, 0x00, 0x00, 0x00,                          // drive index
                        0x00, 0x00, 0x01,                                // 0, 0, 1
                        0,    0,    0,    0,    0};
  const Bytes kForcedRelease = {0x57, 0x52, 0x57, 0x52, 0x02, 0x00, 0x57, 0x52, 0, 0,
                                0,    0,    0x19, 0,    0,    0,    0,    0x01, 0, 0};
  const Bytes kRelease = {0x57, 0x52, 0x57, 0x52, 0x02, 0x00, 0x57, 0x52, 0, 0,
                          0,    0,    0x03, 0,    0,    0,    0,    0x00, 0, 0};
  const Bytes kDriverFlags = {0x57, 0x52, 0x57, 0x52, 0x08, 0x00, 0x57, 0x52,
                              0,    0,    0,    0,    0x01, 0,    0,    0};
  const Bytes kClientFlags = {0x57, 0x52, 0x57, 0x52, 0x09, 0x00, 0x57, 0x52,
                              0,    0,    0,    0,    0x03, 0,    0,    0};
  // The records are compared in send order, so each index matches one call above.
  auto sent = channel.SentRequests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], kMount);
  EXPECT_EQ(sent[1], kForcedRelease);
  EXPECT_EQ(sent[2], kRelease);
  EXPECT_EQ(sent[3], kDriverFlags);
  EXPECT_EQ(sent[4], kClientFlags);
}

TEST(FsdControlRequestTest, VolumeSizeMultipliesSignedWordsInSixtyFourBits) {
  // 0x7FFFFFFF × 0x40000 is 2^49 − 2^18, which fits only because the product is taken in 64 bits.
  // -1 × 512 wraps to 2^64 − 512 when stored unsigned.
  EXPECT_EQ(MakeMountRequest(0x7FFFFFFF, 0x40000, 0).volume_size, 0x1FFFFFFFC0000ULL);
  EXPECT_EQ(MakeMountRequest(-1, 512, 0).volume_size, static_cast<uint64_t>(-512));
}

TEST(FsdControlRequestTest, MountAnswers) {
  struct Case {
    Answer answer;
    MountOutcome outcome;
  };
  // Word 1 alone means still mounted. Every other full word, 0, 2 or 0xFFFFFFFF, means mounted,
  // and anything shorter than four bytes fails.
  const Case cases[] = {
      {Answer::Word(0), MountOutcome::kMounted},
      {Answer::Word(1), MountOutcome::kStillMounted},
      {Answer::Word(2), MountOutcome::kMounted},
      {Answer::Word(0xFFFFFFFF), MountOutcome::kMounted},
      {Answer::NotDelivered(), MountOutcome::kFailed},
      {Answer::Bytes({0x01}), MountOutcome::kFailed},  // short answer
      {Answer::Bytes({}), MountOutcome::kFailed},      // delivered, nothing written
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A new channel per case keeps one case's scripted answer from reaching the next.
    LoopbackDriverChannel channel;
    channel.ScriptAnswer(cases[i].answer);
    EXPECT_EQ(SendMountRequest(channel, 16, 262144, 4), cases[i].outcome) << "case " << i;
  }
}

TEST(FsdControlRequestTest, ReleaseAnswers) {
  struct Case {
    Answer answer;
    ReleaseOutcome outcome;
  };
  // Here 0 is the only release, 1 and 7 are refusals, and a two-byte answer fails.
  const Case cases[] = {
      {Answer::Word(0), ReleaseOutcome::kReleased},
      {Answer::Word(1), ReleaseOutcome::kRefused},
      {Answer::Word(7), ReleaseOutcome::kRefused},
      {Answer::NotDelivered(), ReleaseOutcome::kFailed},
      {Answer::Bytes({0x00, 0x00}), ReleaseOutcome::kFailed},  // short: not a release
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    LoopbackDriverChannel channel;
    channel.ScriptAnswer(cases[i].answer);
    EXPECT_EQ(SendReleaseRequest(channel, 2, true), cases[i].outcome) << "case " << i;
  }
}

TEST(FsdControlRequestTest, FlagRequestsFailOnlyWhenNotAnsweredInFull) {
  LoopbackDriverChannel channel;
  // The three answers meet the three calls in turn: a full word passes, while no delivery and a
  // three-byte answer both fail.
  channel.ScriptAnswer(Answer::Word(0xDEAD));  // the answer's value does not matter
  channel.ScriptAnswer(Answer::NotDelivered());
  channel.ScriptAnswer(Answer::Bytes({0, 0, 0}));
  EXPECT_TRUE(SetFsdFlags(channel, 1));
  EXPECT_FALSE(SetFsdClientFlags(channel, 3));
  EXPECT_FALSE(SetFsdFlags(channel, 1));
}

TEST(FsdControlRequestTest, AFailedRequestReportsNoAnswerWord) {
  LoopbackDriverChannel channel;
  // A two-byte answer makes the request undelivered, and the word reads 0 rather than the partial
  // bytes.
  channel.ScriptAnswer(Answer::Bytes({0x01, 0x00}));
  FsdReleaseRequest request = MakeReleaseRequest(1, false);
  FsdAnswer answer = SendFsdControlRequest(channel, &request, sizeof(request));
  EXPECT_FALSE(answer.delivered);
  EXPECT_EQ(answer.word, 0u);
}

}  // namespace
}  // namespace vesk::client
