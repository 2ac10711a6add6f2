// The wiring of each volume's two command threads: which thread routines
// StartCmdQueue starts, and the sender and answer owners they use.
#ifndef VESK_CLIENT_APP_CMD_QUEUE_WIRING_H_
#define VESK_CLIENT_APP_CMD_QUEUE_WIRING_H_

namespace vesk::client {

// Registers QueueProcessor and MemQueueThread, and installs SendToGui on
// control1 as their sender and SendFileErrorMsg as their report of refused
// creates. Call once at start-up, before any volume is mounted. Answer owners
// that are not part of the program yet stay unset (their answers are then
// dropped, and a lock release is always sent).
void WireCmdQueue();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_CMD_QUEUE_WIRING_H_
