/*
 * Provides the process-wide DriveShell and two implementations of it. GetDriveShell returns the
 * shell SetDriveShell last stored, or a built-in default when none is set. The default keeps
 * labels in a map, only logs broadcasts and opens, and answers no to every question.
 * DriveShellRecorder records each call under its mutex. It answers label and yes/no calls from
 * queues that tests fill in advance.
 */
#include "platform/drive_shell.h"

#include <atomic>

#include "platform/debug_log.h"
#include "platform/text.h"

namespace vesk::platform {
namespace {

class DefaultDriveShell : public DriveShell {
 public:
  void BroadcastVolumeChange(uint32_t event, uint32_t unit_mask, uint32_t) override {
    // Any event other than kDeviceArrival is logged as "removed", and the timeout is ignored.
    DebugOutput("shell", "drives 0x%07x: %s", unit_mask,
                event == kDeviceArrival ? "arrived" : "removed");
  }
  LabelResult SetVolumeLabel(std::u16string_view root, std::u16string_view label) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A second label for the same root replaces the first, and the result is always kOk.
    labels_[std::u16string(root)] = std::u16string(label);
    return LabelResult::kOk;
  }
  bool OpenPath(std::u16string_view path) override {
    DebugOutput("shell", "no file manager to open %s", Utf16ToUtf8(path).c_str());
    return false;
  }
  bool AskYesNo(std::u16string_view) override { return false; }

  std::u16string Label(std::u16string_view root) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = labels_.find(std::u16string(root));
    return it == labels_.end() ? std::u16string() : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::u16string, std::u16string> labels_;
};

DefaultDriveShell& DefaultShell() {
  // Leaked, so the reference handed out stays valid even during static destruction.
  static DefaultDriveShell* shell = new DefaultDriveShell();  // never destroyed
  return *shell;
}

std::atomic<DriveShell*> g_shell{nullptr};

}  // namespace

DriveShell& GetDriveShell() {
  // The acquire load pairs with the release store in SetDriveShell. Any thread that reads a shell
  // therefore sees it as fully built before it was installed.
  DriveShell* shell = g_shell.load(std::memory_order_acquire);
  return shell != nullptr ? *shell : DefaultShell();
}

void SetDriveShell(DriveShell* shell) { g_shell.store(shell, std::memory_order_release); }

std::u16string DefaultShellLabel(std::u16string_view root) { return DefaultShell().Label(root); }

void DriveShellRecorder::BroadcastVolumeChange(uint32_t event, uint32_t unit_mask,
                                               uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  broadcasts_.push_back(Broadcast{event, unit_mask, timeout_ms});
}

LabelResult DriveShellRecorder::SetVolumeLabel(std::u16string_view root,
                                               std::u16string_view label) {
  std::lock_guard<std::mutex> lock(mu_);
  // Example: root "x:\" and label "Data" are recorded as "x:\|Data".
  labels_.push_back(std::u16string(root) + u"|" + std::u16string(label));
  // The call is recorded before the script is consulted, so calls made with an empty script still
  // appear in Labels.
  if (label_script_.empty()) return LabelResult::kOk;
  LabelResult result = label_script_.front();
  label_script_.pop_front();
  return result;
}

bool DriveShellRecorder::OpenPath(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  opened_.emplace_back(path);
  return true;
}

bool DriveShellRecorder::AskYesNo(std::u16string_view question) {
  std::lock_guard<std::mutex> lock(mu_);
  questions_.emplace_back(question);
  if (answer_script_.empty()) return false;
  bool yes = answer_script_.front();
  answer_script_.pop_front();
  return yes;
}

void DriveShellRecorder::ScriptLabel(LabelResult result) {
  std::lock_guard<std::mutex> lock(mu_);
  label_script_.push_back(result);
}

void DriveShellRecorder::ScriptAnswer(bool yes) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_script_.push_back(yes);
}

std::vector<DriveShellRecorder::Broadcast> DriveShellRecorder::Broadcasts() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy is returned under the lock, so the caller's snapshot does not change as new calls
  // arrive.
  return broadcasts_;
}

std::vector<std::u16string> DriveShellRecorder::Labels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return labels_;
}

std::vector<std::u16string> DriveShellRecorder::Opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

std::vector<std::u16string> DriveShellRecorder::Questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

}  // namespace vesk::platform
