/*
 * ScriptedServer's Send records each request, parsed into its command code and head, and hands it
 * to the current script for the reply. Accept is the default script: it succeeds for every
 * command.
 */
#include "client/sync/queue/queue_test_support.h"

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client::testing {

std::optional<std::string> ScriptedServer::Accept(const Request& request) {
  switch (request.code) {
    case CMD_CreateFile:
      // The id is incremented before use, so with last_id_ starting at 1000 the first create gets
      // 1001 and the next gets 1002.
      return MakeReply<VeskRetCreateFile>(request.code, VESK2_SUCCESS, ++last_id_);
    case CMD_CreateDiffFile:
      return MakeReply<VeskRetCreateDiffFile>(request.code, VESK2_SUCCESS, ++last_id_);
    default:
      // Other commands echo the request's file id, which is 0 when the head is empty.
      return MakeReply(request.code, VESK2_SUCCESS, request.head->fileid());
  }
}

ResultCode ScriptedServer::Send(const void* data, size_t length, std::string* reply) {
  Request request;
  request.bytes.assign(static_cast<const char*>(data), length);
  VeskCmdCommon common;
  if (ParseMessage(data, length, &common) == kVeskOk) {
    request.head = std::make_shared<const VeskCmdHead>(common.cmdhead());
    request.code = common.cmdhead().cmdtype();
  } else {
    request.head = std::make_shared<const VeskCmdHead>();
    // -1 marks bytes that did not parse.
    request.code = -1;
  }
  Script script;
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
    // The script is copied so it runs outside the lock, and a script that calls requests() or
    // SetScript does not deadlock.
    script = script_;
  }
  arrived_.notify_all();
  std::optional<std::string> answer = script(request);
  if (!answer) return kVeskError;
  *reply = std::move(*answer);
  return kVeskOk;
}

}  // namespace vesk::client::testing
