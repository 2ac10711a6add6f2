// Links to the server in process: a frame that breaks a rule closes its own
// link and no other.
#include "sim/server/link_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "sim/server/link_frame.h"
#include "sim/server/unix_socket.h"

namespace vesk::sim {
namespace {

class LinkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-link-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    server_ = std::make_unique<SimServer>(dir_);
    links_ = std::make_unique<LinkServer>(server_.get());
    ASSERT_TRUE(links_->Start(dir_));
  }
  void TearDown() override {
    links_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Links as `client`, reads the two login pushes and answers them.
  int Link(const std::string& client) {
    const int fd = ConnectUnix(dir_ + "/server.sock");
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(WriteAllBytes(fd, EncodeLinkFrame(LinkKind::kHello, 0, 0, "0 demo " + client)));
    for (int i = 0; i < 2; ++i) {
      LinkFrame frame;
      EXPECT_EQ(ReadLinkFrame(fd, nullptr, &frame), LinkRead::kFrame);
      EXPECT_EQ(frame.kind, LinkKind::kPush);
      VeskRetStatus ok;
      ok.mutable_cmdhead()->set_cmdtype(CMD_Status);
      ok.mutable_status()->set_status(VESK2_SUCCESS);
      EXPECT_TRUE(WriteAllBytes(fd, EncodeLinkFrame(LinkKind::kPushReply, frame.channel,
                                                    frame.sequence, ok.SerializeAsString())));
    }
    return fd;
  }
  std::string Clients() { return ControlRequest(dir_ + "/control.sock", "clients", 10000); }
  // True when the server closed `fd` (end of stream).
  static bool Closed(int fd) {
    LinkFrame frame;
    return ReadLinkFrame(fd, nullptr, &frame) == LinkRead::kClosed;
  }

  std::string dir_;
  std::unique_ptr<SimServer> server_;
  std::unique_ptr<LinkServer> links_;
};

std::string RawHeader(uint32_t length, uint8_t kind, uint8_t channel, uint16_t zero) {
  std::string h(kLinkHeaderSize, '\0');
  std::memcpy(h.data(), &length, 4);  // little-endian machine
  h[4] = static_cast<char>(kind);
  h[5] = static_cast<char>(channel);
  std::memcpy(h.data() + 6, &zero, 2);
  return h;
}

TEST_F(LinkServerTest, BadFrameClosesOnlyItsLink) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"longer than the control mapping", RawHeader(52428791, 2, kLinkControl1, 0)},
      {"longer than the data mapping", RawHeader(4194305, 2, kLinkData3, 0)},
      {"unknown kind", RawHeader(0, 9, kLinkControl1, 0)},
      {"unknown channel", RawHeader(0, 2, 5, 0)},
      {"reserved bits set", RawHeader(0, 2, kLinkControl1, 1)},
      {"a request on a push channel", RawHeader(0, 2, kLinkControl2, 0)},
      {"a second hello", RawHeader(0, 1, kLinkControl1, 0)},
  };
  const int good = Link("good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int bad = Link("bad");
    ASSERT_TRUE(WriteAllBytes(bad, c.bytes));
    EXPECT_TRUE(Closed(bad));
    close(bad);

    VeskCmdGetDirTree2 request;
    request.mutable_cmdhead()->set_cmdtype(CMD_GetDirTree2);
    ASSERT_TRUE(WriteAllBytes(
        good, EncodeLinkFrame(LinkKind::kRequest, kLinkControl1, 42, request.SerializeAsString())));
    LinkFrame reply;
    ASSERT_EQ(ReadLinkFrame(good, nullptr, &reply), LinkRead::kFrame);
    EXPECT_EQ(reply.kind, LinkKind::kReply);
    EXPECT_EQ(reply.sequence, 42u);
  }
  EXPECT_EQ(Clients(), "clients 1 good");
  close(good);
}

TEST_F(LinkServerTest, HelloMustNameAKnownUserAndPlainNames) {
  for (const char* hello : {"0 mallory pc", "0 demo ../x", "2 demo pc", "0demo pc", ""}) {
    SCOPED_TRACE(hello);
    const int fd = ConnectUnix(dir_ + "/server.sock");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllBytes(fd, EncodeLinkFrame(LinkKind::kHello, 0, 0, hello)));
    EXPECT_TRUE(Closed(fd));
    close(fd);
  }
}

TEST_F(LinkServerTest, PeerThatDiesEndsItsSession) {
  const int a = Link("a");
  const int b = Link("b");
  EXPECT_EQ(Clients(), "clients 2 a b");
  // The answer to the second login push travels on the link, the question on
  // the control socket: the server may ask before it has read the answer.
  // Each "quiet" waits for the server to settle before the next look.
  std::string acks;
  for (int i = 0; i < 100 && (acks = ControlRequest(dir_ + "/control.sock", "acks a", 10000)) !=
                                 "acks 203:0 202:0";
       ++i) {
    EXPECT_EQ(ControlRequest(dir_ + "/control.sock", "quiet 20", 30000), "ok");
  }
  EXPECT_EQ(acks, "acks 203:0 202:0");
  close(a);
  // The server notices the end of the stream at once.
  std::string clients;
  for (int i = 0; i < 100 && (clients = Clients()) != "clients 1 b"; ++i) {
    EXPECT_EQ(ControlRequest(dir_ + "/control.sock", "quiet 20", 30000), "ok");
  }
  EXPECT_EQ(clients, "clients 1 b");
  close(b);
}

}  // namespace
}  // namespace vesk::sim
