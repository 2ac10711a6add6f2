#include "proto/envelope.h"

#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <functional>
#include <new>

#include "proto/VeskCmd.pb.h"

namespace vesk {
namespace {

// The runtime takes buffer lengths as int.
constexpr size_t kMaxWireSize = INT_MAX;

// The runtime's own wire-format names (tags and wire types); the header is
// installed with the runtime and this part of it has not changed across its
// releases.
using google::protobuf::internal::WireFormatLite;

// Field 1, length-delimited: the head (CmdHead) of every message that has one.
constexpr uint32_t kHeadTag = WireFormatLite::MakeTag(VeskCmdCommon::kCmdHeadFieldNumber,
                                                      WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

// The limits of the runtime's message parser, which decides what a parse of
// the whole buffer accepts. CodedInputStream is laxer (it takes tags and
// lengths of up to 10 bytes), so the walk below reads the wire itself:
//   - a tag is a varint of at most 5 bytes, cut to 32 bits;
//   - a length is a varint of at most 5 bytes below 2 GiB less the parser's
//     16 slop bytes, and must fit in what is left;
//   - any other varint has at most 10 bytes;
//   - groups and nested messages take one of kRecursionLimit levels each.
constexpr int kMaxTagBytes = 5;
constexpr int kMaxLengthBytes = 5;
constexpr int kMaxVarintBytes = 10;
constexpr uint64_t kMaxLength = INT_MAX - 16;
constexpr int kRecursionLimit = 100;

using HeadVisitor = std::function<bool(const uint8_t* at, size_t length)>;

class WireWalk {
 public:
  WireWalk(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}

  // Steps over every field up to the end. With `open_group` (a start-group
  // tag) the fields must end in that group's end tag, else at the end of the
  // bytes. `depth` is the nesting still allowed. `on_head` (top level only,
  // may be null) sees the bytes of each head occurrence.
  // False for anything the parser refuses.
  bool Fields(int depth, uint32_t open_group, const HeadVisitor* on_head) {
    while (at_ < end_) {
      uint64_t tag64;
      if (!Varint(kMaxTagBytes, &tag64)) return false;
      const uint32_t tag = static_cast<uint32_t>(tag64);
      const auto wire_type = WireFormatLite::GetTagWireType(tag);
      if (tag == 0 || wire_type == WireFormatLite::WIRETYPE_END_GROUP) {
        return open_group != 0 && tag == open_group + 1;
      }
      if (WireFormatLite::GetTagFieldNumber(tag) == 0) return false;
      uint64_t value;
      switch (wire_type) {
        case WireFormatLite::WIRETYPE_VARINT:
          if (!Varint(kMaxVarintBytes, &value)) return false;
          break;
        case WireFormatLite::WIRETYPE_FIXED64:
          if (!Skip(8)) return false;
          break;
        case WireFormatLite::WIRETYPE_FIXED32:
          if (!Skip(4)) return false;
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
          if (!Length(&value)) return false;
          if (on_head != nullptr && tag == kHeadTag &&
              !(*on_head)(at_, static_cast<size_t>(value))) {
            return false;
          }
          at_ += value;
          break;
        case WireFormatLite::WIRETYPE_START_GROUP:
          // Fields inside a group are not the message's own.
          if (depth <= 0 || !Fields(depth - 1, tag, nullptr)) return false;
          break;
        default:
          return false;  // wire types 6 and 7 do not exist
      }
    }
    return open_group == 0;
  }

 private:
  bool Varint(int max_bytes, uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < max_bytes && at_ < end_; ++i) {
      const uint8_t byte = *at_++;
      v |= uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        *value = v;
        return true;
      }
    }
    return false;
  }

  bool Length(uint64_t* length) {
    const uint8_t* start = at_;
    if (!Varint(kMaxLengthBytes, length)) return false;
    return *length <= kMaxLength && *length <= static_cast<uint64_t>(end_ - at_) &&
           !(at_ - start == kMaxLengthBytes && start[kMaxLengthBytes - 1] >= 8);
  }

  bool Skip(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) return false;
    at_ += n;
    return true;
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

}  // namespace

[[nodiscard]] ResultCode ReadCmdCode(const void* data, size_t size, VeskCmdCode* code) {
  *code = CMD_Status;
  if (size > kMaxWireSize) return kVeskError;
  if (size == 0) return kVeskOk;
  // This reads what a parse as VeskCmdCommon would read, without keeping a
  // copy of every other field as an unknown field (a whole drive's tree is
  // tens of MiB): fields other than the head are only stepped over, by the
  // parser's rules. Every occurrence of the head is merged, as the parser
  // merges repeated occurrences of a message field, and the buffer is
  // rejected exactly where that parse would fail.
  const auto* bytes = static_cast<const uint8_t*>(data);
  VeskCmdHead head;
  const HeadVisitor merge_head = [&head](const uint8_t* at, size_t length) {
    // A nested message is parsed one level down.
    WireWalk inner(at, at + length);
    if (!inner.Fields(kRecursionLimit - 1, 0, nullptr)) return false;
    VeskCmdHead occurrence;
    if (!occurrence.ParsePartialFromArray(at, static_cast<int>(length))) return false;
    head.MergeFrom(occurrence);
    return true;
  };
  WireWalk walk(bytes, bytes + size);
  if (!walk.Fields(kRecursionLimit, 0, &merge_head)) return kVeskError;
  // A code that the enum does not list was kept among the head's unknown
  // fields, so CmdType reads as absent: CMD_Status.
  *code = head.cmdtype();
  return kVeskOk;
}

[[nodiscard]] ResultCode ParseMessage(const void* data, size_t size,
                                      google::protobuf::MessageLite* message) {
  if (size > kMaxWireSize) {
    message->Clear();
    return kVeskError;
  }
  if (size == 0) {
    message->Clear();
    return kVeskOk;
  }
  return message->ParsePartialFromArray(data, static_cast<int>(size)) ? kVeskOk : kVeskError;
}

namespace {

// Checks that `message` may be serialised and computes its size (which the
// runtime caches in the message for the serialisation that follows).
[[nodiscard]] ResultCode PrepareBuild(const google::protobuf::MessageLite& message, size_t* size) {
  *size = 0;
  if (!message.IsInitialized()) return kVeskError;
  *size = message.ByteSizeLong();
  return *size <= kMaxWireSize ? kVeskOk : kVeskError;
}

// Writes exactly `size` bytes, the size PrepareBuild computed.
bool SerializePrepared(const google::protobuf::MessageLite& message, uint8_t* buffer, size_t size) {
  uint8_t* end = message.SerializeWithCachedSizesToArray(buffer);
  return static_cast<size_t>(end - buffer) == size;
}

}  // namespace

[[nodiscard]] ResultCode BuildMessage(const google::protobuf::MessageLite& message,
                                      BuiltMessage* out) {
  out->data.reset();
  out->size = 0;
  size_t size = 0;
  ResultCode result = PrepareBuild(message, &size);
  if (result != kVeskOk) return result;
  // new[] of 0 bytes still yields a distinct pointer, so data is never null on success.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return kVeskNoMoreMemory;
  if (!SerializePrepared(message, buffer.get(), size)) return kVeskError;
  out->data = std::move(buffer);
  out->size = size;
  return kVeskOk;
}

[[nodiscard]] ResultCode BuildMessageInto(const google::protobuf::MessageLite& message,
                                          void* buffer, size_t capacity, size_t* size) {
  ResultCode result = PrepareBuild(message, size);
  if (result != kVeskOk) return result;
  if (*size > capacity) return kVeskError;
  return SerializePrepared(message, static_cast<uint8_t*>(buffer), *size) ? kVeskOk : kVeskError;
}

}  // namespace vesk
