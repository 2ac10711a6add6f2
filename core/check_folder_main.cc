// VeskCheckFolder [--in-place] FOLDER: runs the consistency check on a copy
// of a volume's container folder and says whether it would repair anything.
// The folder itself is left alone, unless --in-place asks for the repairs
// there (for a folder that is itself a copy, or whose client is gone for
// good). Exit status 0 when the check finds nothing, 1 when it would repair
// (or, in place, repaired) something (what, on standard output), 2 on an
// error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/consistency_check.h"
#include "core/volume.h"

namespace {

namespace fs = std::filesystem;

bool CopyFolder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (!fs::copy_file(entry.path(), to / entry.path().filename(), ec)) return false;
  }
  return !ec;
}

bool NeedsRepair(const vesk::core::CheckReport& r) {
  return r.inodes_deleted != 0 || r.chains_cut != 0 || r.data_blocks_dropped != 0 ||
         r.doubtful_blocks_kept != 0 || r.entries_removed != 0 || r.bits_set != 0 ||
         r.bits_cleared != 0 || r.counters_fixed != 0 || !r.files.empty();
}

void Print(unsigned index, const vesk::core::CheckReport& r) {
  std::printf(
      "container %u: %u inodes deleted, %u chains cut, %u data blocks dropped, %u doubtful "
      "blocks kept, %u entries removed, %u bits set, %u bits cleared, %u counters fixed, %zu "
      "damaged files\n",
      index, r.inodes_deleted, r.chains_cut, r.data_blocks_dropped, r.doubtful_blocks_kept,
      r.entries_removed, r.bits_set, r.bits_cleared, r.counters_fixed, r.files.size());
  for (const vesk::core::DamagedFile& f : r.files) {
    std::printf("  inode %u \"%s\"\n", f.inode, f.name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool in_place = argc == 3 && std::string(argv[1]) == "--in-place";
  if (argc != 2 && !in_place) {
    std::fprintf(stderr, "usage: VeskCheckFolder [--in-place] FOLDER\n");
    return 2;
  }
  std::error_code ec;
  const fs::path folder(argv[argc - 1]);
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "VeskCheckFolder: %s is not a folder\n", folder.c_str());
    return 2;
  }
  fs::path copy = folder;
  if (!in_place) {
    std::string pattern = (fs::temp_directory_path(ec) / "vesk-check-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "VeskCheckFolder: no temp folder\n");
      return 2;
    }
    copy = pattern;
  }
  int status = 2;
  vesk::core::CheckReport reports[vesk::core::kContainersPerSlot];
  if (!in_place && !CopyFolder(folder, copy)) {
    std::fprintf(stderr, "VeskCheckFolder: copying %s failed\n", folder.c_str());
  } else if (const ResultCode rc = vesk::core::CheckSlotFolder(copy.string(), reports);
             rc != kVeskOk) {
    std::fprintf(stderr, "VeskCheckFolder: the check failed (%#x)\n", static_cast<unsigned>(rc));
  } else {
    status = 0;
    for (unsigned i = 0; i < vesk::core::kContainersPerSlot; ++i) {
      Print(i, reports[i]);
      if (NeedsRepair(reports[i])) status = 1;
    }
    std::printf("%s\n", status == 0 ? "clean" : "repairs needed");
  }
  if (!in_place) fs::remove_all(copy, ec);
  return status;
}
