/*
 * Logs each request's channel, command code and length under a mutex. Answers either through the
 * forward function or with a plain success status.
 */
#include "sim/server_model.h"

#include <utility>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::sim {

void ServerModel::Record(Channel channel, const uint8_t* request, size_t length) {
  VeskCmdCode code = CMD_Status;
  (void)ReadCmdCode(request, length, &code);
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(Received{channel, static_cast<int>(code), length});
}

void ServerModel::set_forward(Forward forward) { forward_ = std::move(forward); }

std::optional<std::string> ServerModel::Answer(Channel channel, const std::string& request) {
  // forward_ is read without the mutex, so it must be set before any channel calls Answer.
  if (forward_) return forward_(channel, request);
  VeskRetStatus reply;
  reply.mutable_cmdhead()->set_cmdtype(CMD_Status);
  reply.mutable_status()->set_status(VESK2_SUCCESS);
  return reply.SerializeAsString();
}

std::vector<ServerModel::Received> ServerModel::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The vector is copied while the lock is held, so callers never see a concurrent push_back.
  return log_;
}

}  // namespace vesk::sim
