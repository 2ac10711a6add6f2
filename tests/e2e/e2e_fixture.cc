#include "tests/e2e/e2e_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/drive_mounts.h"
#include "platform/process.h"
#include "tests/scenario/whole_file.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Mounted and answering: a killed client's drive stays in the table, dead,
// until the next start takes it down. A dead drive can still answer a stat
// from the kernel's attribute cache, so its root must open too. The start
// that detaches the dead drive may do so between the read of the table and
// the open: the plain folder under it then opens, and what a test writes
// there the next mount hides. So the opened root must lie on a device of
// its own, not on its parent folder's.
bool DriveMounted(const std::string& path) {
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.fs_type != "fuse.vesk" || entry.mount_point != path) continue;
    DIR* root = opendir(path.c_str());
    if (root == nullptr) return false;
    struct stat inside, parent;
    const bool own_device = fstat(dirfd(root), &inside) == 0 &&
                            stat(fs::path(path).parent_path().c_str(), &parent) == 0 &&
                            inside.st_dev != parent.st_dev;
    closedir(root);
    return own_device;
  }
  return false;
}

namespace {

bool AnyMountUnder(const std::string& root) {
  for (const platform::MountEntry& entry : platform::ReadMountTable()) {
    if (entry.mount_point.starts_with(root + "/")) return true;
  }
  return false;
}

// A file the drive refuses to read reads as a marker that no content
// equals, so that the comparison names it and the checks go on.
std::string ReadBytes(const fs::path& path) {
  std::string bytes;
  if (!scenario::ReadWholeFile(path.string(), &bytes)) {
    return std::string("<unreadable: ") + std::strerror(errno) + ">";
  }
  return bytes;
}

// The exit status of VeskCheckFolder, which lies next to this program.
int CheckFolder(const std::string& folder) {
  std::string own;
  if (platform::OwnProgramFolder(&own) != kVeskOk) return -1;
  const std::string command = own + "/VeskCheckFolder '" + folder + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last lines a client wrote to its stderr, for a failed scenario.
void PrintLogTail(const scenario::ScenarioClient& client) {
  constexpr size_t kTailLines = 80;
  const std::string log = client.CapturedStderr();
  size_t start = log.size();
  for (size_t lines = 0; start > 0 && lines <= kTailLines;) {
    if (log[--start] == '\n') ++lines;
  }
  std::fprintf(stderr, "---- last lines of client %s ----\n%s\n", client.name().c_str(),
               log.substr(start).c_str());
}

// Where each thread of a client still running is, for a failed scenario: a
// thread waiting in the kernel (state D) with its kernel stack, then every
// thread's calls. gdb is bounded: it cannot stop a thread that waits in the
// kernel.
void PrintStacks(const scenario::ScenarioClient& client) {
  if (!client.running()) return;
  const std::string pid = std::to_string(client.pid());
  std::string text;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::string stat, stack;
    if (!scenario::ReadWholeFile(task.path().string() + "/stat", &stat)) continue;
    // The state follows the name, which is in parentheses and may hold spaces.
    const size_t name_end = stat.rfind(')');
    const char state =
        name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
    text += task.path().filename().string() + " " + state + "\n";
    if (state == 'D' && scenario::ReadWholeFile(task.path().string() + "/stack", &stack)) {
      text += stack;
    }
  }
  std::fprintf(stderr, "---- threads of client %s (pid %s) ----\n%s", client.name().c_str(),
               pid.c_str(), text.c_str());
  std::fflush(stderr);
  const std::string command =
      "timeout 120 gdb -p " + pid + " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
  (void)std::system(command.c_str());
}

// The rows of the command queues under `home`; -1 when one cannot be read.
int64_t QueuedRows(const std::string& home) {
  int64_t rows = 0;
  for (const std::string& folder : ContainerFolders(home)) {
    const std::string queue = folder + "/veskop.dat";
    if (!fs::exists(queue)) continue;
    try {
      SQLite::Database db(queue, SQLite::OPEN_READONLY);
      db.setBusyTimeout(30000);
      SQLite::Statement q(db, "SELECT COUNT(*) FROM veskcmd_queue");
      if (q.executeStep()) rows += q.getColumn(0).getInt64();
    } catch (const std::exception&) {
      return -1;
    }
  }
  return rows;
}

}  // namespace

std::map<std::string, std::string> ReadTreeBytes(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).string();
    tree[relative] = it->is_directory() ? "/" : ReadBytes(it->path());
  }
  return tree;
}

std::vector<std::string> ContainerFolders(const std::string& home) {
  std::vector<std::string> folders;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == "vesk.sup0") folders.push_back(it->path().parent_path().string());
  }
  return folders;
}

void E2eTest::SetUp() {
  // The canary: files beside the clients' folders that nothing may touch.
  std::string pattern = "/tmp/vesk-e2e-canary-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  canary_ = pattern;
  fs::create_directories(canary_ + "/escape/deeper");
  std::ofstream(canary_ + "/escape/deeper/file") << "canary";
  std::ofstream(canary_ + "/fine") << "still here";
  canary_before_ = ReadTreeBytes(canary_);

  ASSERT_TRUE(server_.Start());
  a_ = std::make_unique<scenario::ScenarioClient>(server_, "a");
  b_ = std::make_unique<scenario::ScenarioClient>(server_, "b");
  a_->CaptureStderr();
  b_->CaptureStderr();
  ASSERT_TRUE(a_->Start());
  ASSERT_TRUE(b_->Start());
  scenario::Tree ignored;
  int letter = 0;
  std::string error;
  ASSERT_TRUE(scenario::ReadServerTree(server_.database(), kGroup, &ignored, &letter, &error))
      << error;
  letter_ = static_cast<char>('A' + letter);
  ASSERT_TRUE(AwaitMounted(*a_));
  ASSERT_TRUE(AwaitMounted(*b_));
  ASSERT_TRUE(Converged());
}

void E2eTest::TearDown() {
  if (a_ != nullptr && b_ != nullptr && !HasFatalFailure()) CheckInvariants();
  if (HasFailure()) {
    for (const scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
      if (client == nullptr) continue;
      PrintLogTail(*client);
      PrintStacks(*client);
    }
    KeepForLater();
  }
  a_.reset();
  b_.reset();
  std::error_code ignored;
  fs::remove_all(canary_, ignored);
}

// With VESK_E2E_KEEP=DIR, a failed scenario leaves the server's database and
// both clients' whole debug lines there.
void E2eTest::KeepForLater() {
  const char* keep = std::getenv("VESK_E2E_KEEP");
  if (keep == nullptr || a_ == nullptr || b_ == nullptr) return;
  const std::string to = keep;
  std::error_code ignored;
  fs::create_directories(to, ignored);
  try {
    SQLite::Database db(server_.database(), SQLite::OPEN_READONLY);
    db.backup((to + "/server.db").c_str(), SQLite::Database::Save);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server database not kept: %s\n", e.what());
  }
  std::ofstream(to + "/a-stderr.log", std::ios::binary) << a_->CapturedStderr();
  std::ofstream(to + "/b-stderr.log", std::ios::binary) << b_->CapturedStderr();
}

std::string E2eTest::Drive(const scenario::ScenarioClient& client) const {
  return client.drive_root() + "/" + letter_;
}

::testing::AssertionResult E2eTest::AwaitMounted(const scenario::ScenarioClient& client) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (!DriveMounted(Drive(client))) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << client.name() << ": drive never mounted";
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult E2eTest::Converged() {
  Quiet();
  return scenario::ExpectConverged(
      server_, {a_.get(), b_.get()}, kGroup,
      std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit));
}

void E2eTest::Control(const std::string& line) { ASSERT_EQ(server_.Control(line), "ok") << line; }

void E2eTest::Quiet() { server_.Control("quiet 300", 60000); }

void E2eTest::CheckInvariants() {
  if (!skip_convergence_) {
    EXPECT_TRUE(Converged());
  }
  // One item of a name in a folder (names compare without case).
  {
    SQLite::Database db(server_.database(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT parent_id, name, COUNT(*) FROM items GROUP BY group_id, parent_id, "
                        "name COLLATE NOCASE HAVING COUNT(*) > 1");
    while (q.executeStep()) {
      ADD_FAILURE() << "two server items named " << q.getColumn(1).getString() << " in folder "
                    << q.getColumn(0).getInt64();
    }
  }
  // A row stored as the drives converge (the flags of an upload whose last
  // block the server has) is still on its way: the queues get until the
  // server has been quiet with both of them empty. A row that never goes is
  // still found below.
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  do {
    Quiet();
  } while ((QueuedRows(a_->home()) != 0 || QueuedRows(b_->home()) != 0) &&
           std::chrono::steady_clock::now() < give_up);
  for (scenario::ScenarioClient* client : {a_.get(), b_.get()}) {
    SCOPED_TRACE(client->name());
    ASSERT_TRUE(client->Terminate());
    EXPECT_EQ(client->exit_status(), 0);
    EXPECT_FALSE(AnyMountUnder(client->drive_root()));
    const std::vector<std::string> folders = ContainerFolders(client->home());
    EXPECT_EQ(folders.size(), 1u);
    for (const std::string& folder : folders) {
      EXPECT_EQ(CheckFolder(folder), 0) << folder;
      const std::string queue = folder + "/veskop.dat";
      if (!fs::exists(queue)) continue;
      SQLite::Database db(queue, SQLite::OPEN_READONLY);
      // Each row left: its command and file, to tell what was never sent.
      SQLite::Statement rows(db, "SELECT vesk_id, cmd_type, file_uuid FROM veskcmd_queue");
      while (rows.executeStep()) {
        ADD_FAILURE() << queue << " still holds row " << rows.getColumn(0).getInt64()
                      << ": command " << rows.getColumn(1).getInt() << " of "
                      << rows.getColumn(2).getString();
      }
    }
  }
  EXPECT_EQ(ReadTreeBytes(canary_), canary_before_);
}

std::optional<ServerItem> ServerItemNamed(const std::string& database, const std::string& name) {
  try {
    SQLite::Database db(database, SQLite::OPEN_READONLY);
    db.setBusyTimeout(30000);
    SQLite::Statement q(db,
                        "SELECT i.id, i.version FROM items i JOIN groups g ON i.group_id = g.id "
                        "WHERE g.name = ? AND i.parent_id = g.root_id AND i.name = ?");
    q.bind(1, kGroup);
    q.bind(2, name);
    if (!q.executeStep()) return std::nullopt;
    ServerItem item{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
    if (q.executeStep()) return ServerItem{-1, -1};
    return item;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int OpenDriveFile(const std::string& path, int flags) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd >= 0 || errno != EBUSY || std::chrono::steady_clock::now() > give_up) return fd;
    std::this_thread::sleep_for(100ms);
  }
}

void WriteFile(const std::string& path, const std::string& bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int open_errno = errno;
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << path << ": " << std::strerror(open_errno != 0 ? open_errno : errno);
}

void WriteSynced(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << path << ": " << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(fsync(fd), 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(close(fd), 0) << path << ": " << std::strerror(errno);
}

}  // namespace vesk::e2e
