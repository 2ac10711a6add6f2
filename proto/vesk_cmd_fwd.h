// Declarations of the generated schema types that headers name only by
// reference or pointer. The generated proto/VeskCmd.pb.h is over 100,000
// lines; a header that includes it makes every file that includes the
// header parse it, so headers include this instead and only the files that
// build or read messages include the generated header.
#ifndef VESK_PROTO_VESK_CMD_FWD_H_
#define VESK_PROTO_VESK_CMD_FWD_H_

namespace vesk {

// Enums, as the generated header declares them (underlying type int).
enum VeskCmdCode : int;
enum VeskMsgCode : int;

class VeskCmdHead;
class VeskCmdUpdateLocalDirTree;
class VeskMsgPeerPostData;

}  // namespace vesk

#endif  // VESK_PROTO_VESK_CMD_FWD_H_
