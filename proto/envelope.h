// The message envelope: how every sender builds a protocol message and every
// receiver reads one.
//
// A payload is exactly one serialised message, with no length or type prefix
// of its own. A receiver that does not know the type in advance reads the
// command code from the head first (ReadCmdCode), picks the type that goes
// with the code (code_table.h) and parses the same bytes again as that type
// (ParseMessage). Senders build with BuildMessage: the encoded size is
// computed first and exactly that many bytes are allocated.
//
// Messages carry passwords, session ids and storage keys: never log a message
// body or a field of it; log its code and length.
#ifndef VESK_PROTO_ENVELOPE_H_
#define VESK_PROTO_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/result_code.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vesk {

// Declared in the generated proto/VeskCmd.pb.h; repeated here so that code
// which only routes messages need not include the generated header.
enum VeskCmdCode : int;

// Reads the command code of the message in `data` (the head's CmdType).
// No head, a head without a code, or a code that VeskCmdCode does not list
// all read as CMD_Status. Returns kVeskOk when the bytes are well-formed wire
// data; when they are not, *code is CMD_Status and the result kVeskError, so
// a damaged message is never taken for a command it may not be. `data` may be
// null when `size` is 0.
[[nodiscard]] ResultCode ReadCmdCode(const void* data, size_t size, VeskCmdCode* code);

// Parses `data` into `message` (cleared first). Missing required fields are
// tolerated: the fields that came are kept, and kVeskOk is returned;
// message->IsInitialized() tells whether every required field came. Returns
// kVeskError for bytes that are not well-formed wire data or longer than the
// runtime can parse (2 GiB); the message then holds whatever was read before
// the fault and must not be acted on.
[[nodiscard]] ResultCode ParseMessage(const void* data, size_t size,
                                      google::protobuf::MessageLite* message);

// A serialised message: `size` bytes at `data`, owned.
struct BuiltMessage {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Serialises `message` into a new buffer of exactly its encoded size.
// Returns kVeskError when a required field is not set (a builder's fault;
// nothing is allocated) and kVeskNoMoreMemory when the buffer cannot be had.
[[nodiscard]] ResultCode BuildMessage(const google::protobuf::MessageLite& message,
                                      BuiltMessage* out);

// Serialises `message` into the caller's `buffer` of `capacity` bytes, for
// replies written in place over the request. *size receives the encoded size
// (0 when a required field is not set). Returns kVeskError when a required
// field is not set or the message does not fit; nothing is written then.
[[nodiscard]] ResultCode BuildMessageInto(const google::protobuf::MessageLite& message,
                                          void* buffer, size_t capacity, size_t* size);

}  // namespace vesk

#endif  // VESK_PROTO_ENVELOPE_H_
