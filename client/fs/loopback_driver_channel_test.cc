/*
 * Tests the loopback channel. Injected requests run on the loop thread with their lengths passed
 * through, and a callback may Send from inside a call. Control requests are recorded and answered
 * in script order, and nothing is delivered before Register or after Stop. Release fails queued
 * injections, and call-on-caller mode runs on the caller's thread over its own buffers. LoopThread
 * starts Run on a thread of its own when constructed, and stops and joins it in StopAndJoin or its
 * destructor.
 */
#include "client/fs/loopback_driver_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace vesk::client {
namespace {

using Answer = LoopbackDriverChannel::ScriptedAnswer;

// Runs the channel's receive loop on a thread of its own, as start-up does.
class LoopThread {
 public:
  explicit LoopThread(LoopbackDriverChannel& channel) : channel_(channel) {
    // result_ is written by the loop thread and read only after join.
    thread_ = std::thread([this] { result_ = channel_.Run(); });
  }
  ~LoopThread() { StopAndJoin(); }
  // Repeatable: once joined, the thread is no longer joinable, so a later call just returns the
  // stored result.
  bool StopAndJoin() {
    if (thread_.joinable()) {
      channel_.Stop();
      thread_.join();
    }
    return result_;
  }
  // Meaningful only before join; after it, get_id returns a default id.
  std::thread::id id() const { return thread_.get_id(); }

 private:
  LoopbackDriverChannel& channel_;
  std::thread thread_;
  bool result_ = false;
};

TEST(LoopbackDriverChannelTest, InjectedRequestRunsOnTheLoopThreadWithItsLengths) {
  LoopbackDriverChannel channel;
  std::thread::id callback_thread;
  ASSERT_TRUE(channel.Register(DriverChannel::kModeCurrent,
                               [&](uint32_t code, const uint8_t* request, size_t request_length,
                                   uint8_t* reply, size_t reply_capacity, uint32_t* reply_size) {
                                 callback_thread = std::this_thread::get_id();
                                 EXPECT_EQ(code, 5u);
                                 EXPECT_EQ(request_length, 3u);
                                 EXPECT_EQ(request[2], 0xCC);
                                 EXPECT_EQ(reply_capacity, 32u);
                                 // 0x10 + 1 = 0x11, checked once Inject returns.
                                 reply[0] = static_cast<uint8_t>(request[0] + 1);
                                 *reply_size = 24;
                                 return 1;
                               }));
  EXPECT_EQ(channel.registered_mode(), DriverChannel::kModeCurrent);
  LoopThread loop(channel);

  // The reply_size_before default of 0 is overwritten with 24 and reported as is, even though the
  // callback writes only one byte.
  auto reply = channel.Inject(5, {0x10, 0xBB, 0xCC}, 32);
  EXPECT_TRUE(reply.delivered);
  EXPECT_EQ(reply.callback_result, 1);
  EXPECT_EQ(reply.reply_size, 24u);
  EXPECT_EQ(reply.reply[0], 0x11);
  EXPECT_EQ(callback_thread, loop.id());
  EXPECT_TRUE(loop.StopAndJoin());
}

// Send from inside the callback takes mu_ while the loop has dropped it, so it returns instead of
// blocking.
TEST(LoopbackDriverChannelTest, ACallbackThatSendsDoesNotDeadlock) {
  LoopbackDriverChannel channel;
  channel.Register(DriverChannel::kModeCurrent,
                   [&](uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t* reply_size) {
                     uint32_t request = 0x52575257;
                     uint32_t answer = 0xFFFFFFFF;
                     uint32_t length = 0;
                     bool sent = channel.Send(&request, sizeof(request), &answer, 4, &length);
                     *reply_size = sent && length == 4 ? answer : 99;
                     return 1;
                   });
  channel.ScriptAnswer(Answer::Word(7));
  LoopThread loop(channel);
  // An empty request still runs the callback.
  auto reply = channel.Inject(1, {}, 24);
  EXPECT_TRUE(reply.delivered);
  EXPECT_EQ(reply.reply_size, 7u);
  EXPECT_EQ(channel.SentRequests().size(), 1u);
}

TEST(LoopbackDriverChannelTest, ControlRequestsAreRecordedAndAnsweredFromTheScript) {
  LoopbackDriverChannel channel;
  channel.ScriptAnswer(Answer::Word(1));
  channel.ScriptAnswer(Answer::NotDelivered());
  channel.ScriptAnswer(Answer::Bytes({0xAA, 0xBB}));

  struct Case {
    bool delivered;
    uint32_t length;
    uint32_t answer;
  };
  // The fourth request finds the script used up: delivered, answer 0.
  const Case expected[] = {
      {true, 4, 1}, {false, 0, 0xEEEEEEEE}, {true, 2, 0xEEEEBBAA}, {true, 4, 0}};
  // Each answer starts as 0xEEEEEEEE and each length as 77. The NotDelivered case therefore shows
  // a whole answer with length reset to 0, and Bytes({0xAA,0xBB}) overwrites only the two low
  // bytes, giving 0xEEEEBBAA on a little-endian host.
  for (uint8_t i = 0; i < 4; ++i) {
    uint8_t request[3] = {i, 2, 3};
    uint32_t answer = 0xEEEEEEEE;
    uint32_t length = 77;
    bool delivered = channel.Send(request, sizeof(request), &answer, 4, &length);
    EXPECT_EQ(delivered, expected[i].delivered) << "request " << int{i};
    EXPECT_EQ(length, expected[i].length) << "request " << int{i};
    EXPECT_EQ(answer, expected[i].answer) << "request " << int{i};
  }
  auto sent = channel.SentRequests();
  ASSERT_EQ(sent.size(), 4u);
  // The third request carried i = 2 as its first byte; the undelivered second is counted among the
  // four.
  EXPECT_EQ(sent[2], (std::vector<uint8_t>{2, 2, 3}));
}

TEST(LoopbackDriverChannelTest, NothingIsDeliveredWithoutRegistrationOrAfterStop) {
  LoopbackDriverChannel channel;
  // Before Register, Inject refuses without queueing, so it cannot block.
  EXPECT_FALSE(channel.Inject(1, {}, 24).delivered);
  EXPECT_FALSE(channel.Run());  // nothing registered: returns at once

  channel.Register(DriverChannel::kModeCurrent,
                   [](uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t*) { return 1; });
  channel.Stop();              // a stop before the loop begins
  EXPECT_TRUE(channel.Run());  // ... makes it return at once
  // The stop stays in force after Run returns.
  EXPECT_FALSE(channel.Inject(1, {}, 24).delivered);
}

TEST(LoopbackDriverChannelTest, ReleaseFailsRequestsStillWaitingForTheLoop) {
  LoopbackDriverChannel channel;
  channel.Register(DriverChannel::kModeLegacy,
                   [](uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t*) { return 1; });
  // No loop runs, so the injection waits in the queue until the release.
  LoopbackDriverChannel::InjectedReply reply;
  // Preset to true, so the false afterwards can only come from Inject.
  reply.delivered = true;
  std::thread injector([&] { reply = channel.Inject(1, {}, 24); });
  while (channel.pending() == 0) std::this_thread::yield();
  // Reached only once the injection is queued; Release marks it done and wakes the injector.
  channel.Release();
  injector.join();
  EXPECT_FALSE(reply.delivered);
  EXPECT_EQ(channel.pending(), 0u);
}

TEST(LoopbackDriverChannelTest, CallOnCallerRunsOnTheCallingThreadOverItsOwnBuffers) {
  LoopbackDriverChannel channel;
  std::thread::id callback_thread;
  const uint8_t* seen_request = nullptr;
  uint8_t* seen_reply = nullptr;
  int calls = 0;
  ASSERT_TRUE(channel.Register(DriverChannel::kModeCurrent,
                               [&](uint32_t code, const uint8_t* request, size_t, uint8_t* reply,
                                   size_t, uint32_t* reply_size) {
                                 callback_thread = std::this_thread::get_id();
                                 seen_request = request;
                                 seen_reply = reply;
                                 ++calls;
                                 reply[0] = static_cast<uint8_t>(code + request[0]);
                                 *reply_size = 1;
                                 return 7;
                               }));
  // No receive loop runs: both forms run the callback right here.
  const uint8_t request[2] = {10, 0};
  uint8_t reply[8] = {};
  uint32_t reply_size = 0;
  int result = 0;
  ASSERT_TRUE(
      channel.Call(3, request, sizeof(request), reply, sizeof(reply), &reply_size, &result));
  EXPECT_EQ(result, 7);
  // code 3 + request[0] 10 = 13.
  EXPECT_EQ(reply[0], 13);
  EXPECT_EQ(reply_size, 1u);
  EXPECT_EQ(callback_thread, std::this_thread::get_id());
  // Pointer equality shows Call hands over the caller's buffers, not copies.
  EXPECT_EQ(seen_request, request);
  EXPECT_EQ(seen_reply, reply);

  channel.SetCallOnCaller(true);
  // Runs through Call on this thread: 4 + 1 = 5.
  auto injected = channel.Inject(4, {1}, 8);
  EXPECT_TRUE(injected.delivered);
  EXPECT_EQ(injected.callback_result, 7);
  EXPECT_EQ(injected.reply[0], 5);
  EXPECT_EQ(callback_thread, std::this_thread::get_id());

  // After Stop, both Call and Inject refuse before the callback runs.
  channel.Stop();
  EXPECT_FALSE(
      channel.Call(3, request, sizeof(request), reply, sizeof(reply), &reply_size, &result));
  EXPECT_FALSE(channel.Inject(4, {1}, 8).delivered);
  // Register clears the stop, then Release removes the callback, so Call refuses again and calls
  // stays at 2.
  channel.Register(DriverChannel::kModeCurrent,
                   [](uint32_t, const uint8_t*, size_t, uint8_t*, size_t, uint32_t*) { return 1; });
  channel.Release();
  EXPECT_FALSE(
      channel.Call(3, request, sizeof(request), reply, sizeof(reply), &reply_size, &result));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vesk::client
