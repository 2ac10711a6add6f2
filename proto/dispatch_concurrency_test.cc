// Two listener threads dispatch received messages at the same time: the code
// read, the code table and the schema's registration are shared by them and
// must be safe to use from both, including on first use.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "proto/code_table.h"
#include "proto/envelope.h"

namespace vesk {
namespace {

TEST(DispatchConcurrencyTest, ListenersReadAndParseAtOnce) {
  // Built before the threads start, but nothing of the table or of
  // reflection has been used yet in this process.
  VeskMsgRenameFile rename;
  rename.mutable_cmdhead()->set_cmdtype(MSG_RenameFile);
  rename.set_newname("b");
  VeskCmdMount mount;
  mount.mutable_cmdhead()->set_cmdtype(CMD_Mount);
  mount.set_driveno(3);
  const std::string wires[] = {rename.SerializeAsString(), mount.SerializeAsString()};

  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> listeners;
  for (int t = 0; t < 4; ++t) {
    listeners.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        const std::string& wire = wires[(t + i) % 2];
        VeskCmdCode code;
        const CodeTypes* row = nullptr;
        if (ReadCmdCode(wire.data(), wire.size(), &code) != kVeskOk ||
            (row = FindCodeTypes(code)) == nullptr || row->request == nullptr) {
          ++failures;
          continue;
        }
        std::unique_ptr<google::protobuf::Message> message(row->request->New());
        if (ParseMessage(wire.data(), wire.size(), message.get()) != kVeskOk ||
            message->GetDescriptor()->name().empty() || message->SerializeAsString() != wire) {
          ++failures;
        }
      }
    });
  }
  go = true;
  for (std::thread& listener : listeners) listener.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vesk
