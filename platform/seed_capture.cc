/*
 * Writes the first few inputs of each target and kind that a process sees into files under the
 * folder named by VESK_CAPTURE_SEEDS. A process-wide count per "target/kind" key, guarded by a
 * mutex, gives each call its sequence number; the folders and the file are written outside the
 * lock.
 */
#include "platform/seed_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace vesk::platform {
namespace {

constexpr int kPerKind = 3;
constexpr size_t kLargestSeed = 4096;

const char* Folder() {
  // The static's initializer reads the environment once, at the first call, so setting the
  // variable later changes nothing; an empty value counts as unset.
  static const char* const folder = [] {
    const char* named = std::getenv("VESK_CAPTURE_SEEDS");
    return named != nullptr && *named != '\0' ? named : nullptr;
  }();
  return folder;
}

}  // namespace

bool SeedCaptureOn() { return Folder() != nullptr; }

void CaptureSeed(std::string_view target, std::string_view kind, std::string_view prefix,
                 const void* bytes, size_t length) {
  const char* folder = Folder();
  // Oversized inputs return before they are counted, so they use up none of a kind's slots.
  if (folder == nullptr || prefix.size() + length > kLargestSeed) return;
  static std::mutex mu;
  static std::map<std::string, int> kept;
  std::string key = std::string(target) + "/" + std::string(kind);
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The count keeps rising past the limit, so the first three calls get n = 0, 1, 2 and every
    // later one gets 3 or more and returns.
    n = kept[key]++;
  }
  if (n >= kPerKind) return;
  const std::string dir = std::string(folder) + "/" + std::string(target);
  // mkdir failures, such as the folder already existing, are ignored; if the open fails, the
  // writes on the failed stream do nothing.
  mkdir(folder, 0700);
  mkdir(dir.c_str(), 0700);
  std::ofstream out(dir + "/" + std::string(kind) + "-" + std::to_string(getpid()) + "-" +
                        std::to_string(n),
                    std::ios::binary | std::ios::trunc);
  out.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

}  // namespace vesk::platform
