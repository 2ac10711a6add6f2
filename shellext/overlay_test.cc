#include <stdio.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry_file.h"
#include "platform/shell_channels.h"
#include "platform/shell_interfaces.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/text.h"
#include "shellext/class_ids.h"
#include "shellext/shellext_test_support.h"

namespace vesk::shellext {
namespace {

using namespace platform;
using testing::Library;

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Library::Get().handle, nullptr);
    for (const OverlayClass& overlay : kOverlayClasses) {
      handlers_.push_back(Library::Get().Create<IShellIconOverlayIdentifierLite>(
          overlay.clsid, kIidIShellIconOverlayIdentifier));
      ASSERT_TRUE(handlers_.back());
    }
  }

  void TearDown() override {
    for (Process& helper : helpers_) {
      helper.Terminate();
      helper.Wait(60000);
    }
  }

  // The client's side of the drive-and-query channel: its objects and the
  // drive table (V a personal drive, G a group drive, the rest none).
  void MakeClient() {
    ASSERT_EQ(NamedMutex::Create(kShellQueryMutexName, false, &mutex_), kVeskOk);
    ASSERT_EQ(NamedMutex::Create(kShellQueryPosterLockName, false, &poster_lock_), kVeskOk);
    ASSERT_EQ(NamedEvent::Create(kShellQueryPostedEventName, EventReset::kAuto, false, &posted_),
              kVeskOk);
    ASSERT_EQ(
        NamedEvent::Create(kShellQueryAnsweredEventName, EventReset::kAuto, false, &answered_),
        kVeskOk);
    ASSERT_EQ(NamedMapping::Create(kShellQueryMappingName, kShellQueryMappingSize, &mapping_),
              kVeskOk);
    VeskDriveRecord* records = DriveRecordsIn(mapping_.data());
    for (size_t i = 0; i < kDriveRecordCount; ++i) StoreDriveRecordNone(&records[i]);
    StoreDriveRecord(&records['V' - 'A'], kDriveRecordPersonal, 0, "", u"/c/V");
    StoreDriveRecord(&records['G' - 'A'], kDriveRecordGroup, 7, "uuid", u"/c/G");
  }

  void StartHelper(const std::vector<std::string>& args) {
    NamedEvent ready;
    ASSERT_EQ(NamedEvent::Create("helper_ready", EventReset::kManual, false, &ready), kVeskOk);
    ready.Reset();
    helpers_.emplace_back();
    ASSERT_EQ(Process::Start("shellext_test_helper", args, false, &helpers_.back()), kVeskOk);
    ASSERT_EQ(ready.Wait(60000), WaitResult::kSignaled);
  }

  HRESULT Ask(size_t handler, const std::u16string& path) {
    return handlers_[handler]->IsMemberOf(path.c_str(), 0);
  }

  // A yes may come late on a loaded machine: each query waits only 2 s for
  // the server, and a timed-out query is a no. Asks again for up to a
  // minute; a no is never retried, so a wrong yes is always seen.
  bool AnswersYes(size_t handler, const std::u16string& path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      if (Ask(handler, path) == S_OK) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  platform::testing::TempIpcDir ipc_;
  NamedMutex mutex_;
  NamedMutex poster_lock_;
  NamedEvent posted_;
  NamedEvent answered_;
  NamedMapping mapping_;
  std::vector<ComPtr<IShellIconOverlayIdentifierLite>> handlers_;
  std::vector<Process> helpers_;
};

TEST_F(OverlayTest, EachClassAsksItsOwnKind) {
  MakeClient();
  StartHelper({"query-server", "answer", "helper_ready"});
  for (size_t i = 0; i < kOverlayClasses.size(); ++i) {
    const OverlayClass& asked = kOverlayClasses[i];
    std::u16string path =
        u"V:\\dir\\file yes" + Utf8ToUtf16(std::to_string(asked.query_kind)) + u".txt";
    for (size_t h = 0; h < handlers_.size(); ++h) {
      SCOPED_TRACE(std::string(kOverlayClasses[h].name) + " on " + Utf16ToUtf8(path));
      if (h == i) {
        EXPECT_TRUE(AnswersYes(h, path));
      } else {
        EXPECT_EQ(Ask(h, path), S_FALSE);
      }
    }
    EXPECT_TRUE(
        AnswersYes(i, u"G:\\group\\file yes" + Utf8ToUtf16(std::to_string(asked.query_kind))))
        << "a group drive is asked too";
    EXPECT_EQ(Ask(i, u"V:\\plain.txt"), S_FALSE);
  }
}

TEST_F(OverlayTest, RootsAndOtherDrivesAreAnsweredWithoutAQuery) {
  MakeClient();
  StartHelper({"query-server", "answer", "helper_ready"});
  // The server would say yes to each of these: a no shows no query was made.
  const char16_t* paths[] = {u"V:\\", u"V:", u"W:\\yes6.txt", u"1:\\yes6.txt", u"\\\\s\\yes6",
                             u""};
  for (const char16_t* path : paths) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    EXPECT_EQ(Ask(6, path), S_FALSE);
  }
  EXPECT_EQ(handlers_[6]->IsMemberOf(nullptr, 0), S_FALSE);
  EXPECT_TRUE(AnswersYes(6, u"v:\\yes6.txt")) << "the drive letter is taken in either case";
}

TEST_F(OverlayTest, ABusyOrSilentClientAnswersNo) {
  MakeClient();
  StartHelper({"hold-mutex", kShellQueryMutexName, "helper_ready"});
  EXPECT_EQ(Ask(6, u"V:\\a yes6.txt"), S_FALSE);
  helpers_.back().Terminate();
  helpers_.back().Wait(60000);
  StartHelper({"query-server", "silent", "helper_ready"});
  EXPECT_EQ(Ask(6, u"V:\\a yes6.txt"), S_FALSE);
  // The abandoned mutex and the withdrawn query leave the channel usable.
  helpers_.back().Terminate();
  helpers_.back().Wait(60000);
  StartHelper({"query-server", "answer", "helper_ready"});
  EXPECT_TRUE(AnswersYes(6, u"V:\\a yes6.txt"));
}

TEST_F(OverlayTest, AServerStuckHoldingTheMutexDoesNotHoldUpTheShell) {
  MakeClient();
  StartHelper({"query-server", "stuck", "helper_ready"});
  EXPECT_EQ(Ask(6, u"V:\\a yes6.txt"), S_FALSE);  // returns: every wait is bounded
  helpers_.back().Terminate();
  helpers_.back().Wait(60000);
  StartHelper({"query-server", "answer", "helper_ready"});
  EXPECT_EQ(Ask(6, u"V:\\b.txt"), S_FALSE);
  EXPECT_TRUE(AnswersYes(6, u"V:\\c yes6.txt"));
}

TEST_F(OverlayTest, ALateAnswerDoesNotAnswerTheNextQuery) {
  MakeClient();
  NamedEvent late_done;
  ASSERT_EQ(NamedEvent::Create("late_done", EventReset::kManual, false, &late_done), kVeskOk);
  StartHelper({"query-server", "late-once", "8000", "helper_ready"});
  EXPECT_EQ(Ask(6, u"V:\\first yes6.txt"), S_FALSE) << "the answer came too late";
  ASSERT_EQ(late_done.Wait(60000), WaitResult::kSignaled);
  // The next query's own kind (6) is in the block when it is posted; the
  // stale answer event must not make the poster read it back as a yes.
  EXPECT_EQ(Ask(6, u"V:\\second.txt"), S_FALSE);
  EXPECT_TRUE(AnswersYes(6, u"V:\\third yes6.txt"));
}

TEST_F(OverlayTest, AClientThatStartsLaterIsFound) {
  EXPECT_EQ(Ask(6, u"V:\\a yes6.txt"), S_FALSE);
  MakeClient();
  StartHelper({"query-server", "answer", "helper_ready"});
  EXPECT_TRUE(AnswersYes(6, u"V:\\a yes6.txt"));
}

// Two file-manager processes ask different kinds at once; each must get the
// answers to its own queries.
TEST_F(OverlayTest, TwoHostProcessesAskingAtOnceGetTheirOwnAnswers) {
  platform::testing::TempDir home;
  std::string registry = home.Sub("registry.reg");
  platform::testing::ScopedEnv registry_env("VESK_REGISTRY", registry.c_str());
  ASSERT_EQ(Library::Get().register_server(), S_OK);
  MakeClient();
  // A server that takes its time keeps each query posted long enough for the
  // other host to post over it, were posters not kept one at a time.
  StartHelper({"query-server", "answer-after", "5", "helper_ready"});

  std::string folder;
  ASSERT_EQ(OwnProgramFolder(&folder), kVeskOk);
  // Host A's items have overlays of kinds 1 and 4, host B's of kinds 2 and 6:
  // an answer of one taken by the other shows as a wrong yes or no.
  auto command = [&](const char* kinds) {
    std::string out = folder + "/vesk_shell overlay";
    for (int i = 0; i < 40; ++i) out += " 'V:\\f" + std::to_string(i) + " " + kinds + "'";
    return out + " 2>/dev/null";
  };
  FILE* a = popen(command("yes1 yes4").c_str(), "r");
  FILE* b = popen(command("yes2 yes6").c_str(), "r");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Another host's answer shows as a yes where this host's item has none.
  // (An expected yes may time out on a loaded machine and read as a no.)
  auto check = [](FILE* host, std::set<std::string> yes_classes) {
    char line[512];
    int lines = 0;
    int yes_seen = 0;
    while (fgets(line, sizeof line, host) != nullptr) {
      std::string text(line);
      ++lines;
      bool yes = text.ends_with(" yes\n");
      std::string name = text.substr(0, text.rfind(' '));
      name = name.substr(name.rfind(' ') + 1);
      if (yes) {
        ++yes_seen;
        EXPECT_EQ(yes_classes.count(name), 1u) << text;
      }
    }
    EXPECT_EQ(pclose(host), 0);
    EXPECT_GT(yes_seen, 0) << "the server answered this host";
    return lines;
  };
  int lines_a = check(a, {"VeskOverlayIcon3", "VeskOverlayIcon2"});
  int lines_b = check(b, {"VeskOverlayIcon4", "VeskOverlayIcon7"});
  EXPECT_EQ(lines_a, 40 * 7);
  EXPECT_EQ(lines_b, 40 * 7);
}

}  // namespace
}  // namespace vesk::shellext
