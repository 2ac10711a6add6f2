// The updater: its run in this process (with a restart recorder), and the
// real VeskUpdate program waiting for the programs of the system, for
// another updater, and killed at random moments while it installs.
#include "update/updater.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/readiness.h"
#include "platform/system_restart.h"
#include "platform/testing/sanitizer_build.h"
#include "platform/testing/temp_ipc_dir.h"
#include "update/install.h"
#include "update/testing/update_fixture.h"
#include "update/update_paths.h"

namespace vesk::update {
namespace {

using platform::Process;
using platform::WaitResult;
using testing::ReadFile;
using testing::ReadTree;
using testing::Tree;
using testing::WaitForLines;
using testing::WriteSet;
using testing::WriteTree;

// Every key of kOld is also in kNew, so a finished install replaces both files and adds
// share/added.
const Tree kOld = {{"VeskClient.txt", "old client"}, {"lib/core.so", "old core"}};
const Tree kNew = {
    {"VeskClient.txt", "new client"}, {"lib/core.so", "new core"}, {"share/added", "added"}};

class UpdaterTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_ exists before install_ uses it, and install_
  // before install_env_ takes its c_str(); reordering the fields would break this.
  UpdaterTest()
      : install_(dir_.Sub("F")),
        install_env_("VESK_INSTALL_DIR", install_.c_str()),
        driver_env_("VESK_DRIVER_DIR", dir_.Sub("drivers").c_str()),
        paths_(UpdatePathsFor(install_, dir_.Sub("drivers"))) {
    WriteTree(install_, kOld);
    testing::WriteProgram(install_ + "/" + kClientProgramName,
                          testing::MarkingProgram(ClientLog(), "client"));
  }

  std::string ClientLog() const { return dir_.Sub("client.log"); }
  std::string UpdaterLog() const { return dir_.Sub("updater.log"); }

  // The program files, without the client stand-in and the update folders.
  Tree Programs() const {
    Tree t = ReadTree(install_);
    std::erase_if(t, [](const auto& kv) {
      return kv.first == kClientProgramName || kv.first.starts_with("local/") ||
             kv.first.starts_with("update/");
    });
    return t;
  }
  Tree Installed() const {
    // The expected result is kOld overlaid with kNew, so a file only in the old set would stay.
    Tree t = kOld;
    for (const auto& [k, v] : kNew) t[k] = v;
    return t;
  }

  // Starts the real updater with its debug lines going to UpdaterLog().
  void StartUpdater(Process* p) {
    std::string own;
    ASSERT_EQ(platform::OwnProgramFolder(&own), kVeskOk);
    // Going through sh lets stderr be appended to UpdaterLog(); exec makes the started process the
    // updater itself, with $0 its path and $1 the log, so Terminate and Wait act on the updater.
    ASSERT_EQ(Process::StartFrom(
                  "/bin", "sh",
                  {"-c", "exec \"$0\" 2>>\"$1\"", own + "/" + kUpdaterProgramName, UpdaterLog()},
                  false, p),
              kVeskOk);
  }

  platform::testing::TempIpcDir ipc_;
  platform::testing::TempDir dir_;
  std::string install_;
  platform::testing::ScopedEnv install_env_;
  platform::testing::ScopedEnv driver_env_;
  UpdatePaths paths_;
};

// Waits (bounded) until the file at `path` holds `text`.
bool WaitForText(const std::string& path, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Matches anywhere in the file, which the updater's log keeps growing; checks every 5 ms for at
  // most 10 s.
  while (ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

UpdaterOptions Fast() {
  UpdaterOptions o;
  // A 20 ms poll keeps the tests quick; the 10 s wait limit still lets the other programs end.
  o.poll_ms = 20;
  o.wait_limit_ms = 10000;
  return o;
}

TEST_F(UpdaterTest, InstallsTheStagedSetAndStartsTheClient) {
  WriteSet(paths_.staging, kNew);
  EXPECT_EQ(RunUpdater(Fast()), 0);
  EXPECT_EQ(Programs(), Installed());
  EXPECT_TRUE(ReadTree(paths_.staging).empty());
  EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
}

TEST_F(UpdaterTest, TakesTheUpdateFolderWhenNothingIsStaged) {
  // Staging exists but is empty, so the updater takes the set in the update folder instead.
  std::filesystem::create_directories(paths_.staging);
  WriteSet(paths_.update, kNew);
  EXPECT_EQ(RunUpdater(Fast()), 0);
  EXPECT_EQ(Programs(), Installed());
  EXPECT_TRUE(ReadTree(paths_.update).empty());
  EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
}

TEST_F(UpdaterTest, NothingStagedInstallsNothing) {
  EXPECT_EQ(RunUpdater(Fast()), 0);
  EXPECT_EQ(Programs(), kOld);
  EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
}

TEST_F(UpdaterTest, FaultySetInstallsNothingAndIsRejected) {
  // A digest-shaped string, used to list paths that lie outside the set.
  const std::string digest(64, 'a');
  struct Case {
    const char* what;
    std::function<void(const std::string& set)> spoil;
  };
  // Each case spoils a freshly staged set in one way, and each must leave the old programs, empty
  // the staging folder and move the set to the rejected folder.
  const Case cases[] = {
      {"no list", [](const std::string& s) { std::filesystem::remove(s + "/update.sha256"); }},
      {"wrong digest",
       [](const std::string& s) { testing::WriteFile(s + "/lib/core.so", "evil"); }},
      {"unlisted", [](const std::string& s) { testing::WriteFile(s + "/evil", "x"); }},
      {"listed but missing",
       [](const std::string& s) { std::filesystem::remove(s + "/share/added"); }},
      {"../x",
       [&](const std::string& s) {
         // Adds a line in sha256sum's "digest  path" form naming a file above the set.
         testing::WriteFile(s + "/update.sha256",
                            ReadFile(s + "/update.sha256") + digest + "  ../x\n");
       }},
      {"absolute",
       [&](const std::string& s) {
         testing::WriteFile(s + "/update.sha256",
                            ReadFile(s + "/update.sha256") + digest + "  /tmp/x\n");
       }},
      {"symlink",
       [](const std::string& s) {
         std::filesystem::remove(s + "/share/added");
         // The listed file becomes a symlink to a file outside the set.
         std::filesystem::create_symlink("/etc/passwd", s + "/share/added");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Local state and the client log go before each case, so a case sees neither the earlier
    // case's result nor its client start.
    std::filesystem::remove_all(paths_.local);
    std::filesystem::remove(ClientLog());
    WriteSet(paths_.staging, kNew);
    c.spoil(paths_.staging);
    EXPECT_EQ(RunUpdater(Fast()), 0);
    EXPECT_EQ(Programs(), kOld);
    EXPECT_TRUE(ReadTree(paths_.staging).empty());
    EXPECT_EQ(ReadTree(paths_.rejected).count("VeskClient.txt"), 1u);
    EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
  }
}

TEST_F(UpdaterTest, RestartIsAskedForAndTheClientStartedWhenRefused) {
  // Each round stages its own shell extension content, so the second round installs a file
  // different from the one the first left.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    std::filesystem::remove(ClientLog());
    Tree set = kNew;
    set[kShellExtensionFileName] = accept ? "shell extension 2" : "shell extension 3";
    WriteSet(paths_.staging, set);
    platform::SystemRestartRecorder recorder(accept);
    platform::SetSystemRestart(&recorder);
    EXPECT_EQ(RunUpdater(Fast()), 0);
    // The recorder is unset before it goes out of scope at the end of the round.
    platform::SetSystemRestart(nullptr);
    EXPECT_EQ(ReadFile(install_ + "/" + kShellExtensionFileName), set[kShellExtensionFileName]);
    EXPECT_EQ(recorder.Messages(),
              std::vector<std::string>{std::string(kRestartCaption) + ": " + kRestartText});
    EXPECT_EQ(recorder.restart_requests(), 1);
    if (accept) {
      EXPECT_FALSE(std::filesystem::exists(ClientLog()));  // the system restarts instead
    } else {
      EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
    }
  }
}

TEST_F(UpdaterTest, DriverGoesToTheDriverFolderAndAsksForARestart) {
  Tree set = kNew;
  // The driver goes to the drivers folder, not the install folder, and the restart is refused
  // here, so the client is still started.
  set[kDriverFileName] = "driver 2";
  WriteSet(paths_.staging, set);
  platform::SystemRestartRecorder recorder(false);
  platform::SetSystemRestart(&recorder);
  EXPECT_EQ(RunUpdater(Fast()), 0);
  platform::SetSystemRestart(nullptr);
  EXPECT_EQ(ReadFile(dir_.Sub("drivers") + "/" + kDriverFileName), "driver 2");
  EXPECT_EQ(recorder.restart_requests(), 1);
  EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
}

TEST_F(UpdaterTest, ProgramStillRunningAtTheLimitInstallsNothing) {
  WriteSet(paths_.staging, kNew);
  platform::ReadinessObject gui;
  // Holding this readiness object while the 200 ms limit runs out means the updater gives up,
  // keeps the staged set and still starts the client.
  ASSERT_EQ(platform::ReadinessObject::Acquire("veskpythonreadymutex", &gui), kVeskOk);
  UpdaterOptions o = Fast();
  o.wait_limit_ms = 200;
  EXPECT_EQ(RunUpdater(o), 0);
  EXPECT_EQ(Programs(), kOld);
  EXPECT_EQ(ReadTree(paths_.staging).count("VeskClient.txt"), 1u);  // kept for the next run
  EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
}

TEST_F(UpdaterTest, WaitsWhileEachProgramRuns) {
  // In each entry, [0] is the readiness object to hold and [1] is the text the updater logs while
  // it waits for it.
  for (const auto& program : kAwaitedPrograms) {
    SCOPED_TRACE(program[0]);
    std::filesystem::remove(ClientLog());
    std::filesystem::remove(UpdaterLog());
    // share/ goes because the previous round's install added share/added, which kOld lacks.
    std::filesystem::remove_all(install_ + "/share");
    WriteTree(install_, kOld);
    WriteSet(paths_.staging, kNew);
    platform::ReadinessObject held;
    ASSERT_EQ(platform::ReadinessObject::Acquire(program[0], &held), kVeskOk);
    Process updater;
    StartUpdater(&updater);
    // The updater says it waits; until the program ends it changes nothing.
    ASSERT_TRUE(WaitForText(UpdaterLog(), program[1]));
    EXPECT_EQ(Programs(), kOld);
    EXPECT_TRUE(updater.IsAlive());
    held.Release();
    ASSERT_EQ(updater.Wait(20000), WaitResult::kSignaled);
    EXPECT_EQ(updater.exit_status(), 0);
    EXPECT_EQ(Programs(), Installed());
    EXPECT_EQ(WaitForLines(ClientLog(), 1), "client /startbyupdater\n");
  }
}

TEST_F(UpdaterTest, SecondUpdaterWaitsForTheFirst) {
  WriteSet(paths_.staging, kNew);
  platform::ReadinessObject client;
  // The first updater waits on this held object while it holds the updater guard, and the second
  // then waits on the first; both finish once it is released.
  ASSERT_EQ(platform::ReadinessObject::Acquire("veskexereadymutex", &client), kVeskOk);
  Process first;
  StartUpdater(&first);
  ASSERT_TRUE(WaitForText(UpdaterLog(), "Exe  is running. Cant update"));
  ASSERT_TRUE(platform::ReadinessObjectExists(kUpdaterGuardName));
  Process second;
  StartUpdater(&second);
  // Both updaters log to the same file, so the second is seen waiting by its own line.
  ASSERT_TRUE(WaitForText(UpdaterLog(), "waiting for VeskClient.exe to exit"));
  EXPECT_TRUE(first.IsAlive());
  EXPECT_TRUE(second.IsAlive());
  EXPECT_EQ(Programs(), kOld);
  client.Release();
  ASSERT_EQ(first.Wait(20000), WaitResult::kSignaled);
  ASSERT_EQ(second.Wait(20000), WaitResult::kSignaled);
  EXPECT_EQ(Programs(), Installed());
  // Each updater starts the client once; the second found nothing to install.
  EXPECT_EQ(WaitForLines(ClientLog(), 2), "client /startbyupdater\nclient /startbyupdater\n");
}

// Kills the updater at random moments of its install; the next run must
// leave every file of the old set or every file of the new one, and nothing
// of the install's own.
TEST_F(UpdaterTest, KilledAtRandomTheNextRunLeavesOldOrNew) {
  Tree big_old, big_new;
  for (int i = 0; i < 12; ++i) {
    // Every third name has no extension; sizes differ by i so each file is distinct. For example,
    // i = 0 gives data/file0 with 65536 'a's in the old set and 98304 'A's in the new one.
    const std::string name = "file" + std::to_string(i) + (i % 3 == 0 ? "" : ".dat");
    big_old["data/" + name] = std::string(64 * 1024 + i, static_cast<char>('a' + i));
    big_new["data/" + name] = std::string(96 * 1024 + i, static_cast<char>('A' + i));
  }
  big_new["data/added"] = "added";
  // Puts the old data and a new staged set back and removes local state, so each round starts from
  // the same point.
  auto reset = [&] {
    std::filesystem::remove_all(install_ + "/data");
    std::filesystem::remove_all(paths_.local);
    WriteTree(install_, big_old);
    WriteSet(paths_.staging, big_new);
  };
  auto data = [&] {
    // ReadTree gives paths relative to data/, so the prefix is put back to compare with big_old
    // and big_new.
    Tree t = ReadTree(install_ + "/data");
    Tree prefixed;
    for (const auto& [k, v] : t) prefixed["data/" + k] = v;
    return prefixed;
  };

  // One whole run tells how long an install takes here.
  reset();
  Process p;
  auto start = std::chrono::steady_clock::now();
  StartUpdater(&p);
  ASSERT_EQ(p.Wait(30000), WaitResult::kSignaled);
  // The duration of a whole run in microseconds, from start to exit, bounds the random kill delays
  // below.
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  ASSERT_EQ(data(), big_new);

  // A fixed seed repeats the same kill moments on each run of the test.
  std::mt19937 random(12345);
  int killed_mid_install = 0;
  // Each round starts two updaters: fewer rounds where a start is slow.
  const int rounds = platform::testing::SanitizerScaled(40, 12);
  for (int run = 0; run < rounds; ++run) {
    SCOPED_TRACE(run);
    reset();
    Process victim;
    StartUpdater(&victim);
    // Sleeps between 0 and `whole` microseconds; the +1 keeps the modulus above zero even if
    // `whole` is 0.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole + 1)));
    victim.Terminate();
    ASSERT_EQ(victim.Wait(10000), WaitResult::kSignaled);
    // A kill that leaves an install pending counts as one that hit mid-install.
    if (InstallPending(paths_)) ++killed_mid_install;

    Process next;
    // The next updater must find whatever the killed one left and either finish the install or
    // roll it back.
    StartUpdater(&next);
    ASSERT_EQ(next.Wait(30000), WaitResult::kSignaled);
    const Tree after = data();
    // Data that mixes old and new files would match neither tree.
    EXPECT_TRUE(after == big_old || after == big_new);
    EXPECT_FALSE(InstallPending(paths_));
    EXPECT_FALSE(std::filesystem::exists(paths_.rollback));
    // No file may remain with the new-file suffix or a journal name from the interrupted install.
    for (const auto& [path, contents] : ReadTree(install_)) {
      EXPECT_FALSE(path.ends_with(kNewFileSuffix)) << path;
      EXPECT_EQ(path.find("journal"), std::string::npos) << path;
    }
  }
  // Not an assertion on timing: only a note of how many kills hit an install.
  RecordProperty("killed_mid_install", killed_mid_install);
}

}  // namespace
}  // namespace vesk::update
