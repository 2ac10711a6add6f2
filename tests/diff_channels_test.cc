// Diff files through the real channels (the stand-in GUI program relaying
// to the simulated server): a local edit the server refuses because another
// device's version came first leaves a conflict copy, which reaches the
// server as a new file; and a version the user picks from the file's history
// comes back as a version copy holding that version's bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/channel/gui_dispatcher.h"
#include "client/sync/diff/conflict_copy.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/diff/version_copy.h"
#include "client/sync/queue/cmd_builders.h"
#include "client/sync/work/held_node.h"
#include "platform/testing/temp_ipc_dir.h"
#include "tests/linked_client.h"
#include "tests/scenario/scenario_server.h"
#include "tests/sim_harness.h"

namespace vesk::client {
namespace {

using testing::LinkedClient;
using testing::WaitUntil;

class DiffChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<LinkedClient>(server_, testing::LinkedClientOptions{harness_.dir()});
    client_->dispatcher().UpdateHandlers([](GuiHandlers& h) {
      h.create_history_file = [](const CreateHistoryFileArgs& a) {
        OnCmdCreateHistoryFile(a.group_id, a.file_uuid, static_cast<uint32_t>(a.inode_no),
                               a.file_id, static_cast<uint32_t>(a.version));
      };
    });
    ASSERT_TRUE(client_->Link());
    ASSERT_TRUE(client_->OpenVolume(volume_dir_.path(), true, nullptr, [](QueueHooks* hooks) {
      hooks->process_collision = [](int32_t drive, uint32_t diff_inode, int32_t version) {
        LogIfFailed(ProcessCollision(drive, diff_inode, version), "collision");
      };
    }));
    v().DiffFolder();
  }
  void TearDown() override { client_.reset(); }

  testing::QueueVolume& v() { return client_->volume(); }
  int32_t drive() { return client_->drive(); }
  int64_t ServerId(const std::string& path) { return testing::ServerId(server_, path); }
  static uint64_t FileId(Mcb* node) { return testing::LockedFileId(node); }
  // The bytes of `node`'s file, read under its spin lock: the work queue
  // fills in a copy's record (its size, its blocks) under that lock while
  // the test polls the copy.
  std::vector<uint8_t> Bytes(Mcb* node) {
    HeldNode held(drive(), 0, [node] { return node; });
    held.Lock("DiffChannelsTest", __LINE__);
    return testing::ReadAll(drive(), 0, +node->inode_number);
  }

  // A file made here with `bytes` as version 1, on the server with its
  // full diff; null (and the test failed) when a step failed. The first
  // failed wait ends the test, so the waits of one test never add up to
  // its timeout.
  Mcb* SentFile(std::u16string_view name, const std::vector<uint8_t>& bytes) {
    Mcb* file = v().Create(v().root(), name);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return nullptr;
    EXPECT_EQ(v().QueueCreate(file), kVeskOk);
    if (!WaitUntil([&] { return FileId(file) != 0; })) {
      ADD_FAILURE() << "the server's id never came";
      return nullptr;
    }
    Edit(file, bytes, 0);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    if (!WaitUntil([&] { return v().Rows() == 0; })) {
      ADD_FAILURE() << v().Rows() << " commands still queued";
      return nullptr;
    }
    return file;
  }
  // Writes `part` at `at` and builds the file's next diff, as a close does.
  void Edit(Mcb* file, const std::vector<uint8_t>& part, size_t at) {
    ASSERT_TRUE(testing::WriteAt(drive(), 0, +file->inode_number, at, part));
    file->record->version = file->record->version + 1;
    ASSERT_EQ(testing::BuildLocked(drive(), file), kVeskOk);
  }
  // The root's entries but `except`.
  std::vector<Mcb*> Others(Mcb* except) {
    std::vector<Mcb*> out;
    std::lock_guard<std::recursive_mutex> guard(*TreeLock(drive(), 0));
    for (Mcb* k = v().root()->first_child; k != nullptr; k = k->next_sibling) {
      if (k != except) out.push_back(k);
    }
    return out;
  }

  scenario::ScenarioServer server_;
  vesk::testing::SimHarness harness_;
  platform::testing::TempDir volume_dir_;
  std::unique_ptr<LinkedClient> client_;
};

TEST_F(DiffChannelsTest, AnEditRefusedForAnotherDevicesVersionLeavesAConflictCopy) {
  const std::vector<uint8_t> v1 = testing::RandomBytes(300 * 1024, 1);
  Mcb* file = SentFile(u"report.docx", v1);
  ASSERT_NE(file, nullptr);
  const int64_t id = ServerId("report.docx");
  ASSERT_EQ(FileId(file), static_cast<uint64_t>(id));

  // Another device writes version 2; this client's edit of version 1 then
  // meets it (status 8).
  ASSERT_EQ(server_.Control("write demo report.docx 1000 9 quiet"), "ok");
  const std::vector<uint8_t> mine = testing::Edited(v1, 4096, 2);
  Edit(file, std::vector<uint8_t>(mine.begin() + 4096, mine.begin() + 8192), 4096);
  ASSERT_TRUE(WaitUntil([&] { return server_.Control("count demo") == "count 2"; }));
  ASSERT_TRUE(WaitUntil([&] { return v().Rows() == 0; }));

  Mcb* named = client_->Find(u"\\report.docx");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(FileId(named), static_cast<uint64_t>(id)) << "the name keeps the server's file";
  std::vector<Mcb*> others = Others(named);
  ASSERT_EQ(others.size(), 1u);
  Mcb* copy = others[0];
  EXPECT_NE(copy->name, u"report.docx");
  EXPECT_NE(FileId(copy), 0u);
  EXPECT_NE(FileId(copy), static_cast<uint64_t>(id));
  EXPECT_EQ(Bytes(copy), mine);
}

TEST_F(DiffChannelsTest, AVersionPickedFromTheHistoryComesBackAsAVersionCopy) {
  const std::vector<uint8_t> v1 = testing::RandomBytes(300 * 1024, 3);
  Mcb* file = SentFile(u"notes.txt", v1);
  ASSERT_NE(file, nullptr);
  const std::vector<uint8_t> v2 = testing::Edited(v1, 8192, 4);
  Edit(file, std::vector<uint8_t>(v2.begin() + 8192, v2.begin() + 12288), 8192);
  ASSERT_TRUE(WaitUntil([&] { return v().Rows() == 0; }));

  EXPECT_EQ(server_.Control("version-copy tester demo notes.txt 1"), "error no history");
  ASSERT_EQ(QueueFileHistoryCmd(drive(), 0, file->record, u"V:\\notes.txt"), kVeskOk);
  ASSERT_TRUE(WaitUntil([&] {
    return server_.Control("version-copy tester demo notes.txt 1") != "error no history";
  }));
  ASSERT_TRUE(WaitUntil([&] { return Others(file).size() == 1; }));
  Mcb* copy = Others(file)[0];
  EXPECT_EQ(copy->name.rfind(u"notes-V1-", 0), 0u);
  // The copy's data is written once its entry is there.
  EXPECT_TRUE(WaitUntil([&] { return Bytes(copy) == v1; })) << Bytes(copy).size() << " bytes";
  EXPECT_EQ(Bytes(file), v2);
}

}  // namespace
}  // namespace vesk::client
