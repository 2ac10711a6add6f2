// A data block is freed only after no entry owns it. The containers are
// shared mappings, so every store survives a kill of the process: a kill
// between freeing the block's bit and dropping the entry's claim would leave
// a file owning a free block, which the check can only doubt.
//
// Each case runs in a child with the data-block bitmap write-protected: the
// first store into it (the free) stops the child, which then tells whether
// the container as a kill at that instant would leave it is sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_data_test_support.h"

namespace vesk::core {
namespace {

constexpr uint32_t kBlock = 262144;

// What the child's trap reads.
FileAdEntry* g_entries = nullptr;
uint32_t g_chain[8] = {};
uint32_t g_chain_length = 0;
uint32_t g_owned_before = 0;

uint32_t OwnedBlocks() {
  uint32_t owned = 0;
  for (uint32_t i = 0; i < g_chain_length; ++i) {
    const FileAdEntry& e = g_entries[g_chain[i]];
    if ((e.flags & (kAdAllocated | kAdBorrowed)) == kAdAllocated && e.data_block != 0) ++owned;
  }
  return owned;
}

// The first store into the bitmap: sound when some entry gave up its block
// before it.
void OnBitmapStore(int) { _exit(OwnedBlocks() < g_owned_before ? 0 : 1); }

class ReleaseOrderTest : public testing::DataVolume {
 protected:
  void SetUp() override { Open(32, kBlock); }

  // The mapping of a container file, from the process's own table.
  bool FindMapping(const std::string& path, void** start, size_t* length) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (!line.ends_with(" " + path)) continue;
      unsigned long from = 0, to = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2) return false;
      *start = reinterpret_cast<void*>(from);
      *length = to - from;
      return true;
    }
    return false;
  }

  // Runs `release` on file `inode` in a child whose data-block bitmap traps
  // its first store. 0: sound at the free; 1: an entry still owned the block
  // being freed; 2: no block was freed.
  int ReleaseInChild(uint32_t inode, const std::function<void()>& release) {
    const std::vector<uint32_t> chain = Chain(inode);
    void* bitmap = nullptr;
    size_t length = 0;
    if (chain.empty() || chain.size() > 8 ||
        !FindMapping(folder_.path() + "/vesk.fdb0", &bitmap, &length)) {
      return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
      g_entries = veskGetFileAdPointer(kSlot, 0);
      g_chain_length = static_cast<uint32_t>(chain.size());
      for (uint32_t i = 0; i < g_chain_length; ++i) g_chain[i] = chain[i];
      g_owned_before = OwnedBlocks();
      struct sigaction trap {};
      trap.sa_handler = OnBitmapStore;
      sigaction(SIGSEGV, &trap, nullptr);
      sigaction(SIGBUS, &trap, nullptr);
      if (mprotect(bitmap, length, PROT_READ) != 0) _exit(3);
      release();
      _exit(2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST_F(ReleaseOrderTest, AnEntryGivesUpItsBlockBeforeTheBlockIsFreed) {
  struct Case {
    const char* name;
    std::function<void(uint32_t master, uint32_t diff)> release;
  };
  const Case cases[] = {
      {"a diff build hands the master's blocks to the diff",
       [this](uint32_t master, uint32_t diff) {
         (void)veskBuildDiffInode(kSlot, Record(master, 0), Record(diff, 1), cipher_.get());
       }},
      {"a truncate drops the tail",
       [](uint32_t master, uint32_t) { (void)veskTruncateInode(kSlot, 0, master, 1); }},
      {"one entry's block is freed",
       [this](uint32_t master, uint32_t) {
         (void)veskFreeFileDataBlock(kSlot, 0, Chain(master).front());
       }},
      {"a shadow inode is cleared",
       [](uint32_t master, uint32_t) { veskClearShadowInode(kSlot, 0, master); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t master = NewFile(0);
    const uint32_t diff = NewFile(1);
    ASSERT_EQ(Write(master, 0, Pattern(2 * kBlock + 100, 7), 0, true), kVeskOk);
    EXPECT_EQ(ReleaseInChild(master, [&] { c.release(master, diff); }), 0);
  }
}

}  // namespace
}  // namespace vesk::core
