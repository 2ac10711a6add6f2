// The drive of a real VeskClient linked to the simulated server: changes
// made through the mount reach the server, files the server knows are
// written under its lock, and a client killed while writing leaves nothing
// in the way of the next start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/drive_mounts.h"
#include "sim/server/seeded_bytes.h"
#include "tests/scenario/converge.h"
#include "tests/scenario/drive_kill.h"
#include "tests/scenario/scenario_client.h"
#include "tests/scenario/scenario_server.h"

namespace vesk::scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 120s;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `bytes` to a new file and closes it; true when every step did.
bool WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = close(fd) == 0 && ok;
  return ok;
}

// The names in a folder; false when it cannot be listed.
bool ListNames(const std::string& folder, std::set<std::string>* names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  names->clear();
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->insert(name);
  }
  const bool listed = errno == 0;
  closedir(dir);
  return listed;
}

// Whether this kernel can put a mount beneath another (6.5 and later): only
// then does a new mount take a dead one's place in one step.
bool KernelMountsBeneath() {
  utsname name{};
  int major = 0, minor = 0;
  if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 5);
}

class DriveProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "drive tests mount FUSE file systems and run as root";
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<ScenarioClient>(server_, "pc");
  }

  std::string Drive() const { return client_->drive_root() + "/V"; }
  std::string Path(const std::string& relative) const { return Drive() + "/" + relative; }

  // Mounts of any kind at the drive's folder.
  int MountsAtDrive() const {
    int count = 0;
    for (const platform::MountEntry& entry : platform::ReadMountTable()) {
      if (entry.mount_point == Drive()) ++count;
    }
    return count;
  }

  // Waits until the client answered its user information and its mount in
  // this session and its drive answers: a dead mount a killed client left
  // fails statvfs, so a live one is the new client's.
  bool WaitReady() {
    const auto give_up = Clock::now() + kWait;
    while (Clock::now() < give_up) {
      struct statvfs st {};
      const std::string acks = server_.Control("acks pc", 5000);
      if (acks.find("202:0") != std::string::npos && statvfs(Drive().c_str(), &st) == 0 &&
          MountsAtDrive() == 1) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the server no longer counts the client as linked.
  bool WaitUnlinked() {
    const auto give_up = Clock::now() + kWait;
    while (server_.Control("clients", 5000) != "clients 0") {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Waits until the server has received a request with `code` from the
  // client in its current link.
  bool AwaitReceived(int code) {
    const auto give_up = Clock::now() + kWait;
    while (Clock::now() < give_up) {
      std::istringstream words(server_.Control("received pc", 5000));
      std::string word;
      words >> word;
      for (int received = 0; words >> received;) {
        if (received == code) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until `line` answers something that starts with `prefix`; the
  // last answer.
  std::string AwaitPrefix(const std::string& line, const std::string& prefix) {
    const auto give_up = Clock::now() + kWait;
    std::string answer;
    while (!(answer = server_.Control(line, 5000)).starts_with(prefix) && Clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }

  ScenarioServer server_;
  std::unique_ptr<ScenarioClient> client_;
};

TEST_F(DriveProcessTest, AFolderAndAFileMadeOnTheDriveReachTheServer) {
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(mkdir(Path("docs").c_str(), 0755), 0);
  const std::string bytes = sim::SeededBytes(200000, 11);
  ASSERT_TRUE(WriteFile(Path("docs/made.bin"), bytes));
  EXPECT_TRUE(AwaitPrefix("id demo docs", "id ").starts_with("id "));
  EXPECT_TRUE(AwaitPrefix("id demo docs/made.bin", "id ").starts_with("id "));
  EXPECT_TRUE(ExpectConverged(server_, {client_.get()}, "demo", kWait));
}

TEST_F(DriveProcessTest, AFileTheServerKnowsIsWrittenUnderTheServersLock) {
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(WaitReady());
  // Made here, then known to the server: from now on a change needs its lock.
  const std::string first = sim::SeededBytes(5000, 3);
  ASSERT_TRUE(WriteFile(Path("known.txt"), first));
  ASSERT_TRUE(AwaitPrefix("id demo known.txt", "id ").starts_with("id "));
  // The server knows the file once it answered the create, but the client
  // only once it applied that answer (the file's server id); until then a
  // write-open is a local file's and takes no lock. The file's data goes
  // out (code 23) only after the answer is applied, as it names the id.
  ASSERT_TRUE(AwaitReceived(23)) << server_.Control("received pc");
  ASSERT_TRUE(ExpectConverged(server_, {client_.get()}, "demo", kWait));

  const int fd = open(Path("known.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << errno;
  const std::string change = "written on the drive";
  ASSERT_EQ(pwrite(fd, change.data(), change.size(), 0), static_cast<ssize_t>(change.size()))
      << errno;
  // While the client writes, the lock is its own: another device is refused.
  const std::string refused = server_.Control("lock demo known.txt");
  EXPECT_TRUE(refused.starts_with("error held ")) << refused;
  EXPECT_NE(refused, "error held 0");
  ASSERT_EQ(close(fd), 0);

  std::string expected = first;
  expected.replace(0, change.size(), change);
  EXPECT_TRUE(ReadAll(Path("known.txt")) == expected);
  EXPECT_TRUE(ExpectConverged(server_, {client_.get()}, "demo", kWait));
}

// Each round a writer makes file after file on the drive until the client
// is killed under it; the next start must clear the dead mount, mount the
// drive once, and every file closed before a kill must read back whole.
// A client killed while one of its threads waited on its own drive cannot
// end while the drive's connection is open. The next start, taking the
// drive back, ends it: otherwise the dead process would keep its files and
// locks for good.
TEST_F(DriveProcessTest, AStartEndsAnEarlierClientStuckOnItsOwnDrive) {
  const std::string reached = client_->drive_root() + "/reached";
  fs::create_directories(Drive());
  ScenarioProcess stuck;
  // Whatever the outcome, the stuck process ends with the test.
  struct EndStuck {
    ScenarioProcess& process;
    std::string folder;
    ~EndStuck() {
      if (process.running() && !process.WaitExit(0)) {
        AbortDrivesUnder(folder);
        process.WaitExit(30000);
      }
    }
  } end_stuck{stuck, client_->drive_root()};
  ASSERT_TRUE(stuck.Start("self_waiting_drive", {Drive(), reached}, BaseEnvironment()));
  const auto give_up = Clock::now() + kWait;
  while (!fs::exists(reached) && Clock::now() < give_up && !stuck.WaitExit(0)) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(reached)) << "the drive never took up its own lookup";
  ASSERT_FALSE(stuck.Signal(SIGKILL, 1000)) << "a kill alone ended it: nothing to show";

  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(stuck.WaitExit(30000)) << "the dead drive's process still waits on it";
  EXPECT_EQ(MountsAtDrive(), 1);
  ASSERT_TRUE(client_->Terminate());
}

TEST_F(DriveProcessTest, AClientKilledWhileWritingLeavesNoMountInTheWay) {
  constexpr int kRounds = 5;
  constexpr int kFilesBeforeKill = 3;
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);

  std::vector<std::pair<std::string, std::string>> closed;  // relative path, bytes
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> this_round;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string relative = "w/r" + std::to_string(round) + "-" + std::to_string(i);
        const std::string bytes =
            sim::SeededBytes(20000 + 7919 * static_cast<size_t>(i % 13), round * 1000 + i);
        if (!WriteFile(Path(relative), bytes)) return;  // the client is gone
        std::lock_guard lock(mu);
        this_round.emplace_back(relative, bytes);
      }
    });
    const auto give_up = Clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (this_round.size() >= kFilesBeforeKill) break;
      }
      if (Clock::now() > give_up) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client_->Kill());
    stop.store(true);
    writer.join();
    {
      std::lock_guard lock(mu);
      ASSERT_GE(this_round.size(), static_cast<size_t>(kFilesBeforeKill));
      closed.insert(closed.end(), this_round.begin(), this_round.end());
    }

    ASSERT_TRUE(WaitUnlinked());
    ASSERT_TRUE(client_->Start());
    ASSERT_TRUE(WaitReady());
    EXPECT_EQ(MountsAtDrive(), 1);
    for (const auto& [relative, bytes] : closed) {
      const std::string read = ReadAll(Path(relative));
      EXPECT_EQ(read.size(), bytes.size()) << relative;
      EXPECT_TRUE(read == bytes) << relative;
    }
  }
  ASSERT_TRUE(client_->Terminate());
  EXPECT_EQ(MountsAtDrive(), 0);
}

// A start after a kill serves the drive only once its volume is loaded:
// from the first moment its folder lists at all, the listing holds every
// file closed before the kill and each of them opens with its bytes. Until
// then the folder must fail (the dead mount), never list as empty.
TEST_F(DriveProcessTest, AfterAKillTheDriveNeverShowsLessThanItHolds) {
  if (!KernelMountsBeneath()) GTEST_SKIP() << "this kernel cannot mount beneath a mount";
  constexpr int kRestarts = 20;
  constexpr int kKeptFiles = 3;
  const std::string churned = "churned.bin";
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(WaitReady());
  std::vector<std::pair<std::string, std::string>> kept;  // name, bytes
  for (int i = 0; i < kKeptFiles; ++i) {
    kept.emplace_back("kept-" + std::to_string(i), sim::SeededBytes(3000 + 1000 * i, 50 + i));
    ASSERT_TRUE(WriteFile(Path(kept.back().first), kept.back().second));
  }

  for (int restart = 0; restart < kRestarts; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    std::atomic<int> writes{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop.load(); ++i) {
        if (!WriteFile(Path(churned), sim::SeededBytes(4096 + i % 7 * 1000, i))) return;
        ++writes;
      }
    });
    const auto give_up = Clock::now() + kWait;
    while (writes.load() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(client_->Kill());
    stop.store(true);
    writer.join();
    ASSERT_GE(writes.load(), 2);

    ASSERT_TRUE(WaitUnlinked());
    ASSERT_TRUE(client_->Start());
    std::set<std::string> names;
    const auto listed_by = Clock::now() + kWait;
    while (!ListNames(Drive(), &names) && Clock::now() < listed_by) {
      std::this_thread::sleep_for(200us);
    }
    // The first listing and the first opens, right as the folder answers.
    std::vector<std::string> read;
    for (const auto& [name, bytes] : kept) read.push_back(ReadAll(Path(name)));
    for (int i = 0; i < kKeptFiles; ++i) {
      EXPECT_EQ(names.count(kept[i].first), 1u) << kept[i].first;
      EXPECT_TRUE(read[i] == kept[i].second) << kept[i].first << ": " << read[i].size() << " bytes";
    }
    EXPECT_EQ(names.count(churned), 1u);
    ASSERT_TRUE(WaitReady());
    if (HasFailure()) break;
  }
  ASSERT_TRUE(client_->Terminate());
  EXPECT_EQ(MountsAtDrive(), 0);
}

}  // namespace
}  // namespace vesk::scenario
