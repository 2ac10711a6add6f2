#include "proto/envelope.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <new>

#include "proto/VeskCmd.pb.h"

namespace vesk {
namespace {

// The runtime takes buffer lengths as int.
constexpr size_t kMaxWireSize = INT_MAX;

// The runtime's own wire-format primitives (tags, skipping a field); the
// header is installed with the runtime and this part of it has not changed
// across its releases.
using google::protobuf::internal::WireFormatLite;

// Field 1, length-delimited: the head (CmdHead) of every message that has one.
constexpr uint32_t kHeadTag = WireFormatLite::MakeTag(VeskCmdCommon::kCmdHeadFieldNumber,
                                                      WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

}  // namespace

ResultCode ReadCmdCode(const void* data, size_t size, VeskCmdCode* code) {
  *code = CMD_Status;
  if (size > kMaxWireSize) return kVeskError;
  if (size == 0) return kVeskOk;
  // This reads what a parse as VeskCmdCommon would read, without keeping a
  // copy of every other field as an unknown field (a whole drive's tree is
  // tens of MiB): fields other than the head are only stepped over. Every
  // occurrence of the head is merged, as the parser merges repeated
  // occurrences of a message field, and the buffer is rejected exactly where
  // that parse would fail.
  const auto* bytes = static_cast<const uint8_t*>(data);
  google::protobuf::io::CodedInputStream input(bytes, static_cast<int>(size));
  VeskCmdHead head;
  while (!input.ExpectAtEnd()) {
    uint32_t tag = input.ReadTag();
    if (tag == kHeadTag) {
      uint32_t length = 0;
      if (!input.ReadVarint32(&length) || length > size - input.CurrentPosition()) {
        return kVeskError;
      }
      VeskCmdHead occurrence;
      if (!occurrence.ParsePartialFromArray(bytes + input.CurrentPosition(),
                                            static_cast<int>(length))) {
        return kVeskError;
      }
      head.MergeFrom(occurrence);
      input.Skip(static_cast<int>(length));
    } else if (!WireFormatLite::SkipField(&input, tag)) {
      // Damaged data, field number 0, an end tag with no group open, or a
      // wire type that does not exist.
      return kVeskError;
    }
  }
  // A code that the enum does not list was kept among the head's unknown
  // fields, so CmdType reads as absent: CMD_Status.
  *code = head.cmdtype();
  return kVeskOk;
}

ResultCode ParseMessage(const void* data, size_t size, google::protobuf::MessageLite* message) {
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
ResultCode PrepareBuild(const google::protobuf::MessageLite& message, size_t* size) {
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

ResultCode BuildMessage(const google::protobuf::MessageLite& message, BuiltMessage* out) {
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

ResultCode BuildMessageInto(const google::protobuf::MessageLite& message, void* buffer,
                            size_t capacity, size_t* size) {
  ResultCode result = PrepareBuild(message, size);
  if (result != kVeskOk) return result;
  if (*size > capacity) return kVeskError;
  return SerializePrepared(message, static_cast<uint8_t*>(buffer), *size) ? kVeskOk : kVeskError;
}

}  // namespace vesk
