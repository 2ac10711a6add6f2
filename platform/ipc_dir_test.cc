/*
 * Checks the order in which the folder is chosen, that a missing folder is made private, that
 * folders with loose modes, symlinked folders and folders of another owner are refused, that
 * object files which are not private regular files are refused both on open and on create, and the
 * object-name rules. Each test points VESK_IPC_DIR at its own temporary folder through ScopedEnv.
 */
#include "platform/ipc_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_io.h"
#include "platform/named_event.h"
#include "platform/testing/temp_ipc_dir.h"

namespace vesk::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each step removes the higher source: with VESK_IPC_DIR unset, XDG_RUNTIME_DIR plus "/vesk" is
// used, and an empty XDG_RUNTIME_DIR counts as missing, leaving the /tmp name built from the
// effective uid.
TEST(IpcDirTest, FolderComesFromTheEnvironmentInOrder) {
  ScopedEnv own("VESK_IPC_DIR", "/run/own");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(IpcDirPath(), "/run/own");
  own.Set(nullptr);
  EXPECT_EQ(IpcDirPath(), "/run/user/1000/vesk");
  runtime.Set("");
  EXPECT_EQ(IpcDirPath(), "/tmp/vesk-" + std::to_string(geteuid()));
}

// The subfolder does not exist beforehand, so OpenIpcDir has to make it; masking with 0777 drops
// the file-type bits before the comparison.
TEST(IpcDirTest, MissingFolderIsCreatedPrivate) {
  TempDir parent;
  const std::string folder = parent.Sub("objects");
  ScopedEnv env("VESK_IPC_DIR", folder.c_str());
  int fd = -1;
  ASSERT_EQ(OpenIpcDir(&fd), kVeskOk);
  CloseFile(fd);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One folder is chmodded to each mode in turn, and a refused folder must also make
// NamedEvent::Create return kVeskDeny.
TEST(IpcDirTest, FolderOpenToOthersIsRefused) {
  struct Case {
    mode_t mode;
    ResultCode expected;
  };
  const Case cases[] = {
      {0700, kVeskOk}, {0750, kVeskDeny}, {0705, kVeskDeny}, {0770, kVeskDeny}, {0777, kVeskDeny},
  };
  TempDir folder;
  ScopedEnv env("VESK_IPC_DIR", folder.path().c_str());
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(folder.path().c_str(), c.mode), 0);
    int fd = -1;
    EXPECT_EQ(OpenIpcDir(&fd), c.expected) << std::oct << c.mode;
    CloseFile(fd);
    // No object can be made in a refused folder either.
    NamedEvent event;
    EXPECT_EQ(NamedEvent::Create("e", EventReset::kAuto, false, &event), c.expected);
  }
}

// The link already exists, so mkdir reports EEXIST; the O_NOFOLLOW open then fails on the link and
// the result is kVeskDeny.
TEST(IpcDirTest, SymlinkInPlaceOfTheFolderIsRefused) {
  TempDir parent;
  ASSERT_EQ(mkdir(parent.Sub("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(parent.Sub("real").c_str(), parent.Sub("link").c_str()), 0);
  ScopedEnv env("VESK_IPC_DIR", parent.Sub("link").c_str());
  int fd = -1;
  EXPECT_EQ(OpenIpcDir(&fd), kVeskDeny);
}

// Skipped without root, since giving a folder to another uid needs that privilege.
TEST(IpcDirTest, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir folder;
  ASSERT_EQ(chown(folder.path().c_str(), 65534, 65534), 0);
  ScopedEnv env("VESK_IPC_DIR", folder.path().c_str());
  int fd = -1;
  EXPECT_EQ(OpenIpcDir(&fd), kVeskDeny);
}

// The three names each fail a different test: the symlink at the O_NOFOLLOW open, the FIFO on the
// regular-file test, and the 0644 file on the mode test.
TEST(IpcDirTest, ObjectFilesThatAreNotPlainPrivateFilesAreRefused) {
  testing::TempIpcDir dir;
  // A symlink to a file an attacker wants overwritten.
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("linked.event").c_str()), 0);
  // A FIFO: opening it must not block.
  ASSERT_EQ(mkfifo(dir.Sub("fifo.event").c_str(), 0600), 0);
  // A file others may read.
  int fd = open(dir.Sub("open.event").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  CloseFile(fd);

  for (const char* name : {"linked", "fifo", "open"}) {
    NamedEvent event;
    EXPECT_EQ(NamedEvent::Open(name, &event), kVeskDeny) << name;
    EXPECT_EQ(NamedEvent::Create(name, EventReset::kAuto, false, &event), kVeskDeny) << name;
  }
  // The target was never created, so it is absent only if nothing was created through the link.
  EXPECT_NE(access(dir.Sub("target").c_str(), F_OK), 0);  // nothing written through the link
}

// Exactly kMaxObjectNameLength characters passes and one more fails; the three-byte string with an
// embedded NUL fails on that byte.
TEST(IpcDirTest, ObjectNames) {
  const std::string longest(kMaxObjectNameLength, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"veskexereadymutex", true},
      {"exepythonmemmapcontrol1", true},
      {"vesk_ipc_shared_mem2", true},
      {"a.b-c", true},
      {longest, true},
      {longest + "a", false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"Global\\name", false},
      {std::string("a\0b", 3), false},
      {"space name", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidObjectName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace vesk::platform
