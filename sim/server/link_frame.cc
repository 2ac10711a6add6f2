/*
 * Frames the link's messages: a 16-byte header plus the message, with all integers little-endian.
 * ReadLinkFrame reads and checks the header before it sizes the body buffer, so a stated length
 * above the channel's limit is refused before anything is allocated. Reads wait in 100 ms poll
 * slices and ask the caller's stop predicate between them; writes loop until every byte is sent.
 */
#include "sim/server/link_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/channel_frame.h"
#include "platform/gui_channel_names.h"

namespace vesk::sim {
namespace {

constexpr int kPollSliceMs = 100;

// Little-endian: PutLe(header, 300, 4) writes 2C 01 00 00.
void PutLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  // Walks from the highest byte down so each earlier byte ends up less significant, the inverse of
  // PutLe.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// Valid kinds run contiguously from kHello to kPushReply; 0 and anything above 5 are refused.
bool KnownKind(uint8_t kind) {
  return kind >= static_cast<uint8_t>(LinkKind::kHello) &&
         kind <= static_cast<uint8_t>(LinkKind::kPushReply);
}

// Reads exactly `size` bytes; kClosed on end of stream, error or stop.
LinkRead ReadExactly(int fd, const std::function<bool()>& stop, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // Stop is asked before each wait, so a stop request is noticed within about one 100 ms slice
    // even on a silent peer.
    if (stop && stop()) return LinkRead::kClosed;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return LinkRead::kClosed;
    // A timeout, or a poll interrupted by a signal, just waits again.
    if (ready <= 0) continue;
    const ssize_t n = read(fd, out + done, size - done);
    // A read of 0 is end of stream, even partway through a frame.
    if (n == 0) return LinkRead::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LinkRead::kClosed;
    }
    done += static_cast<size_t>(n);
  }
  return LinkRead::kFrame;
}

}  // namespace

size_t LinkMessageLimit(uint8_t channel) {
  // Guards the index into kGuiChannels; channels outside the table get a limit of 0.
  if (channel >= kLinkChannelCount) return 0;
  return platform::FramePayloadCapacity(platform::kGuiChannels[channel].mapping_size);
}

std::string EncodeLinkHeader(LinkKind kind, uint8_t channel, uint64_t sequence, size_t length) {
  // Starts as all zeros, so bytes 6 and 7 already hold the zero field the reader demands.
  std::string out(kLinkHeaderSize, '\0');
  auto* header = reinterpret_cast<uint8_t*>(out.data());
  PutLe(header, length, 4);
  header[4] = static_cast<uint8_t>(kind);
  header[5] = channel;
  PutLe(header + 8, sequence, 8);
  return out;
}

std::string EncodeLinkFrame(LinkKind kind, uint8_t channel, uint64_t sequence,
                            std::string_view message) {
  std::string out = EncodeLinkHeader(kind, channel, sequence, message.size());
  out.append(message);
  return out;
}

LinkRead ReadLinkFrame(int fd, const std::function<bool()>& stop, LinkFrame* frame) {
  uint8_t header[kLinkHeaderSize];
  const LinkRead got = ReadExactly(fd, stop, header, sizeof(header));
  if (got != LinkRead::kFrame) return got;
  const uint64_t length = GetLe(header, 4);
  const uint8_t kind = header[4];
  const uint8_t channel = header[5];
  if (!KnownKind(kind) || channel >= kLinkChannelCount || GetLe(header + 6, 2) != 0 ||
      length > LinkMessageLimit(channel)) {
    return LinkRead::kBad;
  }
  frame->kind = static_cast<LinkKind>(kind);
  frame->channel = channel;
  frame->sequence = GetLe(header + 8, 8);
  // A length of 0 reads nothing further and returns kFrame.
  frame->message.resize(length);
  return ReadExactly(fd, stop, reinterpret_cast<uint8_t*>(frame->message.data()), length);
}

bool WriteAllBytes(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as a send error rather than a SIGPIPE. Only EINTR
    // is retried; any other error fails the whole write.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vesk::sim
