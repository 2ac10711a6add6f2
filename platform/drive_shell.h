// The shell's drive-level services: the device broadcast that tells every
// window a drive arrived or went, the volume label, opening a path for the
// user, and a yes/no question. Each goes through one replaceable DriveShell:
// the default one keeps labels in memory, logs broadcasts and opens, and
// answers every question with no (there is no user to ask); the drive
// stand-in and tests install their own.
#ifndef VESK_PLATFORM_DRIVE_SHELL_H_
#define VESK_PLATFORM_DRIVE_SHELL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// Device broadcast events.
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;
// Shell change-notice events of a whole drive.
inline constexpr uint32_t kShcneDriveRemoved = 0x00080;
inline constexpr uint32_t kShcneDriveAdd = 0x00100;

enum class LabelResult {
  kOk,
  kAccessDenied,  // the volume refuses labels: retrying will not help
  kFailed,        // not ready yet, or any other failure
};

class DriveShell {
 public:
  virtual ~DriveShell() = default;
  // Tells every top-level window that the drives of `unit_mask` (bit n for
  // drive index n) arrived or were removed; waits at most `timeout_ms`.
  virtual void BroadcastVolumeChange(uint32_t event, uint32_t unit_mask, uint32_t timeout_ms) = 0;
  // Sets the label of the volume at `root` ("x:\").
  virtual LabelResult SetVolumeLabel(std::u16string_view root, std::u16string_view label) = 0;
  // Opens `path` in the user's file manager or with its program. True when
  // something was opened.
  virtual bool OpenPath(std::u16string_view path) = 0;
  // Asks the user `question`; true only for an explicit yes. Blocks until
  // answered.
  virtual bool AskYesNo(std::u16string_view question) = 0;
};

// The shell in force; SetDriveShell(nullptr) restores the default. The
// caller keeps ownership and restores before destroying its shell.
DriveShell& GetDriveShell();
void SetDriveShell(DriveShell* shell);

// The label the default shell holds for `root`; empty when none was set.
std::u16string DefaultShellLabel(std::u16string_view root);

// Keeps every call, for tests; label results and answers come from scripts.
// Thread-safe.
class DriveShellRecorder : public DriveShell {
 public:
  struct Broadcast {
    uint32_t event;
    uint32_t unit_mask;
    uint32_t timeout_ms;
    bool operator==(const Broadcast&) const = default;
  };

  void BroadcastVolumeChange(uint32_t event, uint32_t unit_mask, uint32_t timeout_ms) override;
  LabelResult SetVolumeLabel(std::u16string_view root, std::u16string_view label) override;
  bool OpenPath(std::u16string_view path) override;
  bool AskYesNo(std::u16string_view question) override;

  // Results of the next label calls, in order; kOk once used up.
  void ScriptLabel(LabelResult result);
  // Answers of the next questions, in order; no once used up.
  void ScriptAnswer(bool yes);

  std::vector<Broadcast> Broadcasts() const;
  // Every label call as "root|label".
  std::vector<std::u16string> Labels() const;
  std::vector<std::u16string> Opened() const;
  std::vector<std::u16string> Questions() const;

 private:
  mutable std::mutex mu_;
  std::deque<LabelResult> label_script_;
  std::deque<bool> answer_script_;
  std::vector<Broadcast> broadcasts_;
  std::vector<std::u16string> labels_;
  std::vector<std::u16string> opened_;
  std::vector<std::u16string> questions_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DRIVE_SHELL_H_
