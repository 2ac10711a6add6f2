// libFuzzer target for the GUI program's messages: each input is one
// message through the client's GUI dispatcher with the real remote-change
// handlers, onto a test volume that lives for the whole run; the work items
// they schedule are run on a fake clock after each message. Handlers that
// would act outside the test folder (mount, unmount, shrink) only count.
// The message sits in a buffer of exactly its own length, so a read past
// it is caught, and the reply (written over it) must fit that buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/channel/gui_dispatcher.h"
#include "client/common/guid_text.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/remote/remote_wiring.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/client_state.h"
#include "platform/clock.h"

namespace vesk::client {
namespace {

constexpr char kOwnClientUuid[] = "11111111-2222-3333-4444-555555555555";

struct Bench {
  Bench() : volume(&server) {
    if (!volume.ok()) std::abort();
    platform::SetClock(&clock);
    volume.SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });
    ClientIdentity identity;
    identity.client_id = 41;
    if (!UuidFromStr(kOwnClientUuid, &identity.client_uuid)) std::abort();
    GetClientState()->SetIdentity(identity);
    ProcessWorkQueue().Init();
    // A folder the server knows (id 500), as messages name it.
    if (volume.Create(volume.root(), u"d", true, 500) == nullptr) std::abort();
    dispatcher.UpdateHandlers([this](GuiHandlers& h) {
      AddRemoteGuiHandlers(&h);
      h.mount = [this](const VeskCmdMount&) { ++outside_calls; };
      h.unmount = [this](const VeskCmdUnmount&) { ++outside_calls; };
      h.shrink_disk = [this](const VeskCmdShrinkDisk&) { ++outside_calls; };
    });
  }

  testing::QueueTestClock clock;
  testing::ScriptedServer server;
  testing::QueueVolume volume;
  GuiDispatcher dispatcher;
  uint64_t outside_calls = 0;
};

}  // namespace
}  // namespace vesk::client

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::client;
  static Bench* bench = new Bench;  // lives for the run
  std::unique_ptr<uint8_t[]> message(new uint8_t[size]);
  if (size != 0) std::memcpy(message.get(), data, size);
  uint32_t reply_length = 0;
  if (bench->dispatcher.Dispatch(message.get(), static_cast<uint32_t>(size), size, &reply_length) !=
          kVeskOk ||
      reply_length > size) {
    std::abort();
  }
  // What the message scheduled, and what that schedules in turn, within
  // bounds: a clock step longer than any delay, a cap on items.
  for (int step = 0; step < 4; ++step) {
    bench->clock.Advance(10 * 60 * 1000);
    for (int ran = 0; ran < 256 && ProcessWorkQueue().RunOneDueItem(); ++ran) {
    }
  }
  return 0;
}
