// A fresh object folder for one test: VESK_IPC_DIR points at it while the
// object lives, so tests that run side by side never meet.
#ifndef VESK_PLATFORM_TESTING_TEMP_IPC_DIR_H_
#define VESK_PLATFORM_TESTING_TEMP_IPC_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vesk::platform::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // mode 0700
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, removes) an environment variable for its own
// lifetime. Only for tests, before they start threads.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(had_old_ ? old_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* value) {
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// A fresh folder that VESK_IPC_DIR points at for the object's lifetime.
class TempIpcDir : public TempDir {
 public:
  TempIpcDir() : env_("VESK_IPC_DIR", path().c_str()) {}

 private:
  ScopedEnv env_;
};

}  // namespace vesk::platform::testing

#endif  // VESK_PLATFORM_TESTING_TEMP_IPC_DIR_H_
