/*
 * Sends single requests through the loopback channel and checks the frame the dispatcher writes
 * around each handler. It covers untouched buffers for unserved codes, tag echo, failure replies
 * for bad drives, short requests and small buffers, and the remount refusal. It also covers the
 * queuing of one release for an unpublished drive, and bad inodes that fail without a crash dump.
 * ExpectFailure24 is the shared check: a 24-byte reply with the tag and kNtUnsuccessful, and every
 * later byte still kReplyFill.
 */
#include "client/fs/fsd_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/fs/fsd_codes.h"
#include "client/fs/fsd_test_support.h"

namespace vesk::client::testing {
namespace {

// The size word the loopback starts with. A word still equal to this shows the dispatcher never
// wrote it.
constexpr uint32_t kUntouchedWord = 0xEEEEEEEE;

// The bytes each served code needs, as its row says.
struct CodeCase {
  uint32_t code;
  size_t min_request;
  uint32_t reply_size;
};
// This table copies the rows of the served codes. The short-request test compares it with
// FindFsdCode, so a change to a row must be made in both places.
constexpr CodeCase kServed[] = {
    {kFsdLoadSuper, 24, 128},         {kFsdSaveSuper, 120, 24}, {kFsdUnloadInode, 36, 24},
    {kFsdLoadInode, 28, 88},          {kFsdFreeInode, 32, 24},  {kFsdCheckInodeAccess, 36, 32},
    {kFsdCheckProcessAccess, 28, 32}, {kFsdCheckSpace, 44, 32},
};

void ExpectFailure24(const LoopbackDriverChannel::InjectedReply& r, uint8_t tag) {
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.callback_result, 1);
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(r.reply[kFsdTagOffset], tag);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplySizeOffset), 24u);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
  // Bytes past the header must stay kReplyFill, which shows a failure writes only its 24 bytes.
  for (size_t i = 24; i < r.reply.size(); ++i) ASSERT_EQ(r.reply[i], kReplyFill) << i;
}

using FsdDispatchTest = FsdFixture;

TEST_F(FsdDispatchTest, CodesWithoutHandlerLeaveReplyAndWordUntouched) {
  // These are the placeholder rows, 26 (one above the last code) and the largest word. FindFsdCode
  // returns none for each, so the callback writes nothing.
  for (uint32_t code : {0u, 3u, 6u, 9u, 10u, 12u, 14u, 26u, 0xFFFFFFFFu}) {
    auto r = Send(code, Request(200));
    ASSERT_TRUE(r.delivered);
    EXPECT_EQ(r.callback_result, 1);
    EXPECT_EQ(r.reply_size, kUntouchedWord) << code;
    for (uint8_t b : r.reply) ASSERT_EQ(b, kReplyFill) << code;
  }
}

TEST_F(FsdDispatchTest, ServedCodeEchoesTagWithItsReplySize) {
  for (uint8_t tag : {0x00, 0x01, 0x7F, 0xFF}) {
    auto r = Send(kFsdLoadSuper, Request(24, tag));
    EXPECT_EQ(r.reply[kFsdTagOffset], tag);
    EXPECT_EQ(r.reply_size, 128u);
    EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplySizeOffset), 128u);
    EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtSuccess);
  }
}

TEST_F(FsdDispatchTest, BadDriveIndexFailsAndReleasesNothing) {
  // Each of these is outside 0 to 25. The request fails before any context lookup, so no release
  // is queued.
  for (uint32_t drive : {26u, 99u, 0xFFFFFFFFu}) {
    auto r = Send(kFsdLoadSuper, Request(24, 0x33, drive));
    ExpectFailure24(r, 0x33);
  }
  EXPECT_TRUE(Released().empty());
}

TEST_F(FsdDispatchTest, RequestOneByteShortOfItsCodeFails) {
  for (const CodeCase& c : kServed) {
    const FsdCodeRow* row = FindFsdCode(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ(row->min_request, c.min_request) << c.code;
    EXPECT_EQ(row->reply_size, c.reply_size) << c.code;
    // When the minimum is 24 or less, one byte short is shorter than the header, which the
    // separate case below covers.
    if (c.min_request <= kFsdHeaderSize) continue;  // no tag to echo: below
    auto r = Send(c.code, Request(c.min_request - 1, 0x44));
    ExpectFailure24(r, 0x44);
  }
  // Shorter than the header: no tag to echo.
  auto r = Send(kFsdLoadSuper, Request(23, 0x44));
  EXPECT_EQ(r.reply_size, 24u);
  EXPECT_EQ(r.reply[kFsdTagOffset], kReplyFill);
  EXPECT_EQ(At<uint32_t>(r.reply, kFsdReplyStatusOffset), kNtUnsuccessful);
}

TEST_F(FsdDispatchTest, ReplyBufferTooSmall) {
  // LOAD_SUPER needs 128: 24 fit, so the failure is written there.
  auto r = Send(kFsdLoadSuper, Request(24, 0x21), 127);
  ExpectFailure24(r, 0x21);
  // Not even the header fits: nothing written, no reply bytes.
  r = Send(kFsdLoadSuper, Request(24, 0x21), 23);
  EXPECT_EQ(r.reply_size, 0u);
  for (uint8_t b : r.reply) ASSERT_EQ(b, kReplyFill);
}

TEST_F(FsdDispatchTest, RemountFlagRefusesCodesThatChangeTheVolume) {
  core::SuperBlock* super = nullptr;
  ASSERT_EQ(veskLoadSuper(kDrive, 0, &super), kVeskOk);
  const std::u16string before(super->volume_label);
  // Save-super's row marks it as changing the volume, so the dispatcher refuses it while remount
  // is non-zero, before the handler can write the label at request offset 56.
  context_->remount = 1;
  auto request = Request(120, 0x61);
  const char16_t label[] = u"NEW";
  std::memcpy(&request[56], label, sizeof label);
  ExpectFailure24(Send(kFsdSaveSuper, request), 0x61);
  EXPECT_EQ(std::u16string(super->volume_label), before);
  // Codes that change nothing still run.
  EXPECT_EQ(Send(kFsdLoadSuper, Request(24)).reply_size, 128u);
  context_->remount = 0;
  EXPECT_EQ(At<uint32_t>(Send(kFsdSaveSuper, request).reply, kFsdReplyStatusOffset), kNtSuccess);
  EXPECT_EQ(std::u16string(super->volume_label), u"NEW");
}

TEST_F(FsdDispatchTest, UnpublishedDriveFailsAndQueuesOneRelease) {
  // Drive 3 has no volume.
  std::unique_lock<std::mutex> lock(release_mu_);
  lock.unlock();
  // The failure reply returns at once. The release runs later on the releaser, so the test waits
  // up to 10 s for it.
  auto r = Send(kFsdLoadSuper, Request(24, 0x12, 3));
  ExpectFailure24(r, 0x12);
  lock.lock();
  ASSERT_TRUE(
      release_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_.size() == 1; }));
  EXPECT_EQ(released_[0], 3);
}

TEST_F(FsdDispatchTest, RequestsWhileAReleaseIsPendingAddNone) {
  // A release that waits for the test: more requests for the drive meanwhile
  // add none.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool let_go = false;
  std::atomic<int> releases{0};
  DriverRequestDispatcher dispatcher(RecordingHooks(&log_), [&](int32_t) {
    std::unique_lock<std::mutex> lock(gate_mu);
    releases.fetch_add(1);
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return let_go; });
  });
  DriverRequestCallback callback = dispatcher.Callback();
  std::vector<uint8_t> reply(256);
  uint32_t size = 0;
  // The request has tag 1 and drive 4. The release function blocks until let_go is set, so the
  // first release stays pending while more requests arrive.
  auto request = Request(28, 1, 4);
  callback(kFsdLoadSuper, request.data(), request.size(), reply.data(), reply.size(), &size);
  ASSERT_TRUE(dispatcher.releaser().pending(4));
  {
    // The release runs (and waits) now.
    std::unique_lock<std::mutex> lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return releases > 0; }));
  }
  for (int i = 0; i < 5; ++i) {
    // While drive 4's release is pending, each request still fails with 24 bytes, but none of them
    // posts a second release.
    callback(kFsdLoadInode, request.data(), 28, reply.data(), reply.size(), &size);
    EXPECT_EQ(size, 24u);
  }
  {
    std::lock_guard<std::mutex> guard(gate_mu);
    let_go = true;
  }
  gate_cv.notify_all();
  // Stop runs only after let_go is set. Otherwise the blocked release could keep it waiting.
  dispatcher.releaser().Stop();
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(FsdDispatchTest, ReleaseSkipsADriveThatWasPublishedMeanwhile) {
  // The release runs under VolumeLock: a mount that holds it and publishes
  // first leaves nothing to release.
  std::atomic<int> releases{0};
  DriverRequestDispatcher dispatcher(RecordingHooks(&log_), [&](int32_t) { releases++; });
  DriveContext* other = GetDriveContext(5);
  {
    // Holding VolumeLock across Post and the publish means the releaser can only run after drive 5
    // is published. It therefore finds nothing to release.
    std::lock_guard<std::recursive_mutex> mount(VolumeLock());
    EXPECT_TRUE(dispatcher.releaser().Post(5));
    PublishDriveContext(other, 55);
  }
  dispatcher.releaser().Stop();
  EXPECT_EQ(releases.load(), 0);
  // Drive 5 is unpublished again so it does not stay published for later tests.
  other->gate.CloseAndDrain();
  other->GroupID.store(0);
}

TEST_F(FsdDispatchTest, BadInodeTakesTheFailurePathWithoutDump) {
  const std::string dumps = ::testing::TempDir() + "/fsd_dumps";
  setenv("VESK_DUMP_DIR", dumps.c_str(), 1);
  // Each of these inodes makes the load-inode handler fail as bad input. The result is a 24-byte
  // failure reply, and the guard writes no dump into VESK_DUMP_DIR.
  for (uint32_t inode : {0u, 1u, 5000u, 0xFFFFFFFFu, 900u}) {
    auto request = Request(28, 0x70);
    Set<uint32_t>(request, 24, inode);
    ExpectFailure24(Send(kFsdLoadInode, request), 0x70);
  }
  EXPECT_FALSE(std::filesystem::exists(dumps + "/VeskClient_2.dmp"));
  unsetenv("VESK_DUMP_DIR");
}

}  // namespace
}  // namespace vesk::client::testing
