// The link between the stand-in GUI program and the simulated server: a Unix
// stream socket carrying frames. A frame is a 16-byte little-endian header
// followed by one protocol message, unchanged:
//
//   offset 0   uint32  length of the message
//   offset 4   uint8   kind (LinkKind)
//   offset 5   uint8   channel (0 control1, 1 control2, 2 data1, 3 data2, 4 data3)
//   offset 6   uint16  zero
//   offset 8   uint64  sequence number: a request's number comes back in its reply
//
// The message must fit the channel's mapping as a channel frame would; a
// frame that breaks any rule closes the link it came on, and only that link.
#ifndef VESK_SIM_SERVER_LINK_FRAME_H_
#define VESK_SIM_SERVER_LINK_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::sim {

enum class LinkKind : uint8_t {
  kHello = 1,      // first frame of the GUI program: "<reconnect 0|1> <user> <client>"
  kRequest = 2,    // a client request relayed to the server
  kReply = 3,      // the server's answer to a request (same sequence number)
  kPush = 4,       // a message of the server for the client
  kPushReply = 5,  // the client's answer to a push (same sequence number)
};

inline constexpr size_t kLinkHeaderSize = 16;
inline constexpr int kLinkChannelCount = 5;

struct LinkFrame {
  LinkKind kind = LinkKind::kHello;
  uint8_t channel = 0;
  uint64_t sequence = 0;
  std::string message;
};

// The largest message a frame on `channel` may carry; 0 for no channel.
size_t LinkMessageLimit(uint8_t channel);

// The header of a frame whose message has `length` bytes: sent before the
// message itself, it spares a copy of a large message.
std::string EncodeLinkHeader(LinkKind kind, uint8_t channel, uint64_t sequence, size_t length);
std::string EncodeLinkFrame(LinkKind kind, uint8_t channel, uint64_t sequence,
                            std::string_view message);

enum class LinkRead { kFrame, kClosed, kBad };

// Reads one frame from `fd`, checking the header before reading the body.
// `stop` is asked between waits; kClosed when it says so or the peer closed
// (also inside a frame), kBad for a header that breaks a rule.
LinkRead ReadLinkFrame(int fd, const std::function<bool()>& stop, LinkFrame* frame);

// Writes all of `bytes` to `fd`; false when the link broke.
bool WriteAllBytes(int fd, std::string_view bytes);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_LINK_FRAME_H_
