// A volume with a started work queue (no worker: the test runs due items
// itself), a known client identity, and recorders for the shell's notices
// and labels, for the tests of remote changes and server locks.
#ifndef VESK_CLIENT_SYNC_REMOTE_TEST_SUPPORT_H_
#define VESK_CLIENT_SYNC_REMOTE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "client/common/guid_text.h"
#include "client/sync/queue/queue_test_support.h"
#include "client/sync/remote/remote_wiring.h"
#include "client/sync/work/delayed_work_queue.h"
#include "client/volume/client_state.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/testing/shell_notify_recorder.h"

namespace vesk::client::testing {

inline constexpr char kOwnClientUuid[] = "11111111-2222-3333-4444-555555555555";
inline constexpr char kOtherClientUuid[] = "99999999-8888-7777-6666-555555555555";
inline constexpr int64_t kOwnClientId = 41;
inline constexpr int64_t kOtherClientId = 42;

class RemoteTest : public QueueVolumeTest {
 protected:
  void SetUp() override {
    // Conflict names carry the local time: make it UTC.
    setenv("TZ", "UTC0", 1);
    tzset();
    QueueVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    v().SetHooks([](QueueHooks* hooks) { AddRemoteQueueHooks(hooks); });
    ClientIdentity identity;
    identity.client_id = kOwnClientId;
    UuidFromStr(kOwnClientUuid, &identity.client_uuid);
    GetClientState()->SetIdentity(identity);
    platform::SetShellNotifier(&notices_);
    ProcessWorkQueue().Init();
    folder_ = v().Create(v().root(), u"d", true, 500);
    ASSERT_NE(folder_, nullptr);
  }
  void TearDown() override {
    ProcessWorkQueue().Stop();
    platform::SetShellNotifier(nullptr);
    GetClientState()->SetIdentity(ClientIdentity{});
    QueueVolumeTest::TearDown();
  }

  // Runs every item due now; returns how many ran.
  int RunDue() {
    int ran = 0;
    while (ProcessWorkQueue().RunOneDueItem()) ++ran;
    return ran;
  }
  // Moves the clock on, then runs what is due.
  int RunAfter(uint64_t ms) {
    clock_.Advance(ms);
    return RunDue();
  }

  // A notification head from another device about file `file_id`.
  GuiMsgHead Head(int64_t file_id, const std::string& file_uuid = "") {
    GuiMsgHead head;
    head.client_uuid = kOtherClientUuid;
    head.group_id = static_cast<int32_t>(kTestGroupId);
    head.group_uuid = kTestGroupUuid;
    head.file_uuid = file_uuid;
    head.file_id = file_id;
    return head;
  }

  Mcb* Child(Mcb* parent, std::u16string_view name) {
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive(), 0));
    return FindChildMcbByName(drive(), 0, parent, name);
  }

  platform::ShellNotifyRecorder notices_;
  Mcb* folder_ = nullptr;  // "\d", server id 500
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_SYNC_REMOTE_TEST_SUPPORT_H_
