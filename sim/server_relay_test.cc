// The relay between the GUI program and the server, against a server played
// by the test on the link socket: messages that want no answer, and the
// client's word that it wants no more pieces, are acknowledged once on the
// link, within a window of unanswered ones; status and file-error reports are answered
// without the server; everything else waits for the server's own answer.
#include "sim/server_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "sim/server/link_frame.h"
#include "sim/server/replies.h"
#include "sim/server/unix_socket.h"

namespace vesk::sim {
namespace {

// Generous bound for steps expected to succeed. As answer_wait_ms it also keeps the relay from
// timing out on its own in those tests.
constexpr int kWaitMs = 60000;

// A post for file 42. Its message type decides whether WayOf sends it one way on data3.
std::string Post(VeskMsgCode type, const std::string& data) {
  VeskMsgPeerPostData m;
  m.mutable_cmdhead()->set_cmdtype(MSG_PeerPostData);
  m.mutable_cmdhead()->set_msgtype(type);
  m.mutable_cmdhead()->set_fileid(42);
  m.set_offset(0);
  m.set_data(data);
  m.set_to(server);
  return m.SerializeAsString();
}

// A reply that does not parse as a status is marked as a test failure.
int StatusOf(const std::string& reply) {
  VeskRetStatus status;
  EXPECT_TRUE(status.ParseFromString(reply));
  return status.status().status();
}

// A request for the piece at offset 0, 262144 bytes long, of file 42.
std::string GetFile(VeskMsgCode type) {
  VeskCmdPeerGetFile get;
  get.mutable_cmdhead()->set_cmdtype(CMD_PeerGetFile);
  get.mutable_cmdhead()->set_msgtype(type);
  get.mutable_cmdhead()->set_fileid(42);
  get.set_offset(0);
  get.set_len(262144);
  return get.SerializeAsString();
}

// An offer of a single range, offset 0 and 4096 bytes long.
std::string FileInfo(VeskMsgCode type) {
  VeskMsgPeerPostFileInfo info;
  info.mutable_cmdhead()->set_cmdtype(MSG_PeerPostFileInfo);
  info.mutable_cmdhead()->set_msgtype(type);
  info.mutable_cmdhead()->set_fileid(42);
  VeskP2pDataRec* rec = info.add_datarec();
  rec->set_offset(0);
  rec->set_len(4096);
  return info.SerializeAsString();
}

// The client's word that it wants no more pieces. WayOf sends it one way on control1 whatever its
// type.
std::string RemoveRequest(VeskMsgCode type) {
  VeskCmdPeerRemoveRequest remove;
  remove.mutable_cmdhead()->set_cmdtype(CMD_PeerRemoveRequest);
  remove.mutable_cmdhead()->set_msgtype(type);
  remove.mutable_cmdhead()->set_fileid(42);
  remove.set_clearcache(1);
  remove.set_offset(0);
  remove.set_len(4096);
  return remove.SerializeAsString();
}

// Of type MSG_TYPE_Rpc, yet answered here on control1: the type plays no part for reports.
std::string StatusReport() {
  VeskCmdSendStatusMsg report;
  report.mutable_cmdhead()->set_cmdtype(CMD_SendStatusMsg);
  report.mutable_cmdhead()->set_msgtype(MSG_TYPE_Rpc);
  report.set_statuscode(SM_FileSyncFin);
  report.set_msg("report.txt");
  return report.SerializeAsString();
}

// Of type MSG_TYPE_Msg, answered here on control1 like the status report.
std::string FileErrorReport() {
  VeskCmdFileError report;
  report.mutable_cmdhead()->set_cmdtype(CMD_VeskFileError);
  report.mutable_cmdhead()->set_msgtype(MSG_TYPE_Msg);
  report.set_filename("V:\\report.txt");
  report.set_errcode(5);
  return report.SerializeAsString();
}

// Of type MSG_TYPE_Msg, but its code is not one that WayOf sends one way, so it waits for the
// server's answer.
std::string LockRelease(VeskMsgCode type) {
  VeskCmdFileLock lock;
  lock.mutable_cmdhead()->set_cmdtype(CMD_FileLock);
  lock.mutable_cmdhead()->set_msgtype(type);
  lock.mutable_cmdhead()->set_fileid(42);
  lock.set_lock(0);
  return lock.SerializeAsString();
}

// Each request is checked on its own channel and on others, with either type, and cut short. Only
// the exact pairs listed in WayOf leave the server path.
TEST(RelayWayTest, EachRequestByCodeChannelAndType) {
  const std::string report = StatusReport();
  const std::string file_error = FileErrorReport();
  const struct {
    const char* what;
    Channel channel;
    std::string request;
    RelayWay way;
  } cases[] = {
      {"posted data, no answer, data3", Channel::kData3, Post(MSG_TYPE_Msg, "abc"),
       RelayWay::kOneWay},
      {"posted data wanting an answer", Channel::kData3, Post(MSG_TYPE_Rpc, "abc"),
       RelayWay::kServer},
      {"posted data on data1", Channel::kData1, Post(MSG_TYPE_Msg, "abc"), RelayWay::kServer},
      {"posted data on control1", Channel::kControl1, Post(MSG_TYPE_Msg, "abc"), RelayWay::kServer},
      {"piece request, no answer, control1", Channel::kControl1, GetFile(MSG_TYPE_Msg),
       RelayWay::kOneWay},
      {"piece request wanting an answer", Channel::kControl1, GetFile(MSG_TYPE_Rpc),
       RelayWay::kServer},
      {"piece request on data3", Channel::kData3, GetFile(MSG_TYPE_Msg), RelayWay::kServer},
      {"offer, no answer, data1", Channel::kData1, FileInfo(MSG_TYPE_Msg), RelayWay::kOneWay},
      {"offer wanting an answer", Channel::kData1, FileInfo(MSG_TYPE_Rpc), RelayWay::kServer},
      {"offer on control1", Channel::kControl1, FileInfo(MSG_TYPE_Msg), RelayWay::kServer},
      {"lock release without answer", Channel::kControl1, LockRelease(MSG_TYPE_Msg),
       RelayWay::kServer},
      {"no more pieces, control1", Channel::kControl1, RemoveRequest(MSG_TYPE_Rpc),
       RelayWay::kOneWay},
      {"no more pieces, no answer, control1", Channel::kControl1, RemoveRequest(MSG_TYPE_Msg),
       RelayWay::kOneWay},
      {"no more pieces on data1", Channel::kData1, RemoveRequest(MSG_TYPE_Rpc), RelayWay::kServer},
      {"status report, control1", Channel::kControl1, report, RelayWay::kHere},
      {"status report on data1", Channel::kData1, report, RelayWay::kServer},
      {"status report cut short", Channel::kControl1, report.substr(0, report.size() - 3),
       RelayWay::kServer},
      {"file error, control1", Channel::kControl1, file_error, RelayWay::kHere},
      {"file error on data1", Channel::kData1, file_error, RelayWay::kServer},
      {"file error cut short", Channel::kControl1, file_error.substr(0, file_error.size() - 3),
       RelayWay::kServer},
      {"damaged bytes", Channel::kData3, std::string("\x0a\xff\xff\xff", 4), RelayWay::kServer},
      {"empty", Channel::kData3, std::string(), RelayWay::kServer},
  };
  // The case name travels with any failure, so the failing row shows.
  for (const auto& c : cases) {
    EXPECT_EQ(WayOf(c.channel, c.request), c.way) << c.what;
  }
}

// The test plays the server: it listens on a socket in a fresh folder and accepts the relay's one
// link.
class ServerRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vesk-relay-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    listen_fd_ = ListenUnix(dir_ + "/server.sock");
    ASSERT_GE(listen_fd_, 0);
  }
  void TearDown() override {
    // The relay is stopped before its peer is closed, so it does not relink to the listening
    // socket during teardown.
    if (relay_) relay_->Stop();
    relay_.reset();
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }
  // Starts the relay and takes its link and hello.
  void Link(uint32_t answer_wait_ms) {
    // socket is set directly, so Start runs no in-process server.
    RelayConfig config;
    config.socket = dir_ + "/server.sock";
    config.answer_wait_ms = answer_wait_ms;
    relay_ = std::make_unique<ServerRelay>(config, &channels_);
    ASSERT_TRUE(relay_->Start());
    pollfd p{listen_fd_, POLLIN, 0};
    // Bounded, so a relay that never connects fails the test instead of blocking in accept.
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    fd_ = accept(listen_fd_, nullptr, nullptr);
    ASSERT_GE(fd_, 0);
    LinkFrame hello;
    // There is no stop callback: the hello is expected to be the relay's first frame.
    ASSERT_EQ(ReadLinkFrame(fd_, nullptr, &hello), LinkRead::kFrame);
    ASSERT_EQ(hello.kind, LinkKind::kHello);
  }
  // Frames come back in the order the relay wrote them.
  LinkFrame NextRequest() {
    LinkFrame frame;
    EXPECT_EQ(ReadLinkFrame(fd_, nullptr, &frame), LinkRead::kFrame);
    EXPECT_EQ(frame.kind, LinkKind::kRequest);
    return frame;
  }
  // The reply carries the request's channel and sequence, which is how the relay finds the waiter
  // or window slot.
  void Answer(const LinkFrame& request, int status) {
    ASSERT_TRUE(WriteAllBytes(fd_, EncodeLinkFrame(LinkKind::kReply, request.channel,
                                                   request.sequence, StatusReply(status))));
  }
  // True when a frame waits on the link (a short look: only its absence is
  // relied on, which a slow relay cannot fake).
  bool FrameWaiting() {
    pollfd p{fd_, POLLIN, 0};
    // 200 ms: a frame that stays absent that long is taken as not sent.
    return poll(&p, 1, 200) == 1;
  }
  // Relay runs on another thread so the test can play the server meanwhile. The request is moved
  // into the task so it outlives the caller's copy.
  std::future<std::optional<std::string>> RelayLater(Channel channel, std::string request) {
    return std::async(std::launch::async, [this, channel, request = std::move(request)] {
      return relay_->Relay(channel, request);
    });
  }

  std::string dir_;
  int listen_fd_ = -1;
  int fd_ = -1;
  // No pushes are sent in these tests, so the channels are never used.
  SimChannels channels_{nullptr, nullptr};
  std::unique_ptr<ServerRelay> relay_;
};

TEST_F(ServerRelayTest, OneWayMessagesGoOutWithinTheWindow) {
  Link(kWaitMs);
  // Pieces on data3, every third one a piece request on control1.
  std::vector<std::string> posts;
  std::vector<Channel> channels;
  for (size_t i = 0; i < kOneWayWindow + 1; ++i) {
    // With a window of 16, requests 2, 5, 8, 11 and 14 go on control1. The 17th is kept a post to
    // match the data3 channel RelayLater uses below.
    const bool request = i % 3 == 2 && i != kOneWayWindow;
    channels.push_back(request ? Channel::kControl1 : Channel::kData3);
    posts.push_back(
        request ? GetFile(MSG_TYPE_Msg)
                : Post(MSG_TYPE_Msg, std::string(1000 + i, static_cast<char>('a' + i % 26))));
  }
  // A full window is acknowledged with the server silent.
  for (size_t i = 0; i < kOneWayWindow; ++i) {
    // Each of the 16 is acknowledged although the server has not answered any of them.
    const std::optional<std::string> reply = relay_->Relay(channels[i], posts[i]);
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(StatusOf(*reply), VESK2_SUCCESS) << i;
  }
  std::vector<LinkFrame> sent;
  for (size_t i = 0; i < kOneWayWindow; ++i) {
    sent.push_back(NextRequest());
    EXPECT_EQ(sent.back().channel, static_cast<uint8_t>(channels[i])) << i;
    EXPECT_EQ(sent.back().message, posts[i]) << "relayed unchanged, in order: " << i;
  }
  // One more waits for room: it is not on the link until the server answers.
  auto last = RelayLater(Channel::kData3, posts[kOneWayWindow]);
  // The 17th waits for room and is not yet on the link.
  EXPECT_FALSE(FrameWaiting());
  // Answering any one of them, here the fourth, frees one slot. Its VESK2_ERROR status does not
  // reach the client.
  Answer(sent[3], VESK2_ERROR);  // the server's answer is not the client's
  const std::optional<std::string> reply = last.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(StatusOf(*reply), VESK2_SUCCESS);
  EXPECT_EQ(NextRequest().message, posts[kOneWayWindow]);
}

TEST_F(ServerRelayTest, FullWindowWithSilentServerFailsAfterTheWait) {
  // 300 ms is how long a message waiting for room is held before it fails.
  Link(300);
  for (size_t i = 0; i < kOneWayWindow; ++i) {
    ASSERT_EQ(StatusOf(*relay_->Relay(Channel::kData3, Post(MSG_TYPE_Msg, "x"))), VESK2_SUCCESS);
  }
  // The window is full and the server silent: after the wait the client gets a network error and
  // nothing more is sent.
  const std::optional<std::string> reply = relay_->Relay(Channel::kData3, Post(MSG_TYPE_Msg, "y"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(StatusOf(*reply), VESK2_NET_ERROR);
}

TEST_F(ServerRelayTest, OtherRequestsGetTheServersOwnAnswer) {
  Link(kWaitMs);
  const struct {
    const char* what;
    Channel channel;
    uint8_t link_channel;
    std::string request;
  } cases[] = {
      {"posted data wanting an answer", Channel::kData3, kLinkData3, Post(MSG_TYPE_Rpc, "abc")},
      {"posted data on data1", Channel::kData1, kLinkData1, Post(MSG_TYPE_Msg, "abc")},
      {"piece request wanting an answer", Channel::kControl1, kLinkControl1, GetFile(MSG_TYPE_Rpc)},
      {"lock release without answer", Channel::kControl1, kLinkControl1, LockRelease(MSG_TYPE_Msg)},
  };
  for (const auto& c : cases) {
    // Each of these waits for the server, so the frame is read while the Relay call is still
    // pending.
    auto reply = RelayLater(c.channel, c.request);
    const LinkFrame request = NextRequest();
    EXPECT_EQ(request.channel, c.link_channel) << c.what;
    EXPECT_EQ(request.message, c.request) << c.what;
    // A status the relay would never make up, so the client's answer shows it came from the
    // server.
    Answer(request, VESK2_ITEM_NOT_EXISTS);
    const std::optional<std::string> got = reply.get();
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(StatusOf(*got), VESK2_ITEM_NOT_EXISTS) << c.what;
  }
}

// What the GUI program answers itself: the client has its answer with the
// server silent. The word that no more pieces are wanted still reaches the
// server unchanged; the reports never do.
TEST_F(ServerRelayTest, TheGuiProgramsOwnRequestsAreAnsweredWithoutTheServer) {
  // Answers that wrongly waited for the server would time out after 2 s and return nothing.
  Link(2000);  // bounds how long a wrong relay holds the client
  const std::string remove = RemoveRequest(MSG_TYPE_Rpc);
  for (const auto& [channel, request] :
       {std::pair{Channel::kControl1, StatusReport()}, std::pair{Channel::kControl1, remove},
        std::pair{Channel::kControl1, FileErrorReport()}}) {
    const std::optional<std::string> reply = relay_->Relay(channel, request);
    ASSERT_TRUE(reply.has_value());
    VeskRetStatus status;
    ASSERT_TRUE(status.ParseFromString(*reply));
    EXPECT_EQ(status.status().status(), VESK2_SUCCESS);
    // A plain status reply, not the request echoed back.
    EXPECT_EQ(status.cmdhead().cmdtype(), CMD_Status) << "a plain status answer";
  }
  // Only the remove request went to the server, unchanged.
  const LinkFrame sent = NextRequest();
  EXPECT_EQ(sent.channel, kLinkControl1);
  EXPECT_EQ(sent.message, remove);
  // Neither report follows it on the link.
  EXPECT_FALSE(FrameWaiting()) << "a report went to the server";
  // Frees the window slot the remove request took.
  Answer(sent, VESK2_ERROR);  // the server's answer is not the client's
}

TEST_F(ServerRelayTest, LostLinkReleasesAPostWaitingForRoom) {
  Link(kWaitMs);
  for (size_t i = 0; i < kOneWayWindow; ++i) {
    ASSERT_EQ(StatusOf(*relay_->Relay(Channel::kData3, Post(MSG_TYPE_Msg, "x"))), VESK2_SUCCESS);
  }
  // Drains the 16 frames so that only the 17th could still arrive.
  for (size_t i = 0; i < kOneWayWindow; ++i) NextRequest();
  auto waiting = RelayLater(Channel::kData3, Post(MSG_TYPE_Msg, "y"));
  EXPECT_FALSE(FrameWaiting());
  // No server to link to again: the post cannot go out on a new link either.
  close(listen_fd_);
  listen_fd_ = -1;
  // The relay's read ends, fd_ becomes -1 and FailWaiters wakes the post, which returns a network
  // error.
  shutdown(fd_, SHUT_RDWR);
  const std::optional<std::string> reply = waiting.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(StatusOf(*reply), VESK2_NET_ERROR);
}

}  // namespace
}  // namespace vesk::sim
