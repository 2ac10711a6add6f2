// Small builders the server's request handlers share.
#ifndef VESK_SIM_SERVER_REPLIES_H_
#define VESK_SIM_SERVER_REPLIES_H_

#include <string>

#include "proto/VeskCmd.pb.h"

namespace vesk::sim {

// The generic answer: VeskRetStatus with `status`.
std::string StatusReply(int status);

// Sets the head of a specific reply to `code` and its status.
template <typename Reply>
void MarkReply(Reply* reply, int code, int status) {
  reply->mutable_cmdhead()->set_cmdtype(static_cast<VeskCmdCode>(code));
  reply->mutable_cmdhead()->set_msgtype(MSG_TYPE_RpcRet);
  reply->mutable_status()->set_status(static_cast<VeskStatusCode>(status));
}

// Parses `message` as `out`; false when the bytes are not a message of that
// type or its head is missing.
template <typename Message>
bool ParseRequest(const std::string& message, Message* out) {
  return out->ParsePartialFromString(message) && out->has_cmdhead();
}

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_REPLIES_H_
