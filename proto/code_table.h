// The table from command code to message type: which generated type a
// message with a given code is parsed as, for the dispatcher of received
// messages and for the senders that read a reply.
#ifndef VESK_PROTO_CODE_TABLE_H_
#define VESK_PROTO_CODE_TABLE_H_

#include <span>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vesk {

// Declared in the generated proto/VeskCmd.pb.h.
enum VeskCmdCode : int;

// The types that travel with one code. Each is the type's default instance:
// New() on it makes an empty message of that type to parse into.
struct CodeTypes {
  VeskCmdCode code;
  // The command or notification sent with this code, in the layout the
  // client reads it; nullptr when the code has no message of its own.
  const google::protobuf::Message* request;
  // The reply of its own type; nullptr when the code is answered with the
  // generic VeskRetStatus only.
  const google::protobuf::Message* reply;
};

// One row for every value of VeskCmdCode, in ascending order of value.
std::span<const CodeTypes> CodeTable();

// The row for `code`, or nullptr when VeskCmdCode does not list it.
const CodeTypes* FindCodeTypes(VeskCmdCode code);

}  // namespace vesk

#endif  // VESK_PROTO_CODE_TABLE_H_
