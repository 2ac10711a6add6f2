#include "client/app/main_window.h"

#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"

namespace vesk::client {
namespace {

enum class WindowState { kNotYetOpen, kOpen, kEnded };

// Guards the two values below; never held while waiting for the window.
std::mutex g_window_lock;
WindowState g_window_state = WindowState::kEnded;
// Shared, so that a closer still holding it keeps the loop alive: a loop that
// has ended refuses the close at once.
std::shared_ptr<platform::MessageLoop> g_window_loop;

constexpr uint32_t kCloseRetryMs = 100;

void SetWindowState(WindowState state, std::shared_ptr<platform::MessageLoop> loop) {
  std::lock_guard<std::mutex> guard(g_window_lock);
  g_window_state = state;
  g_window_loop = std::move(loop);
}

}  // namespace

MainWindow::MainWindow(std::shared_ptr<platform::MessageLoop> loop, ClientRuntime& runtime)
    : loop_(std::move(loop)), runtime_(runtime) {
  SetWindowState(WindowState::kNotYetOpen, nullptr);
}

MainWindow::~MainWindow() { SetWindowState(WindowState::kEnded, nullptr); }

ResultCode MainWindow::Run() {
  SetWindowState(WindowState::kOpen, loop_);
  ResultCode rc = ClientInit(&runtime_);
  if (rc == kVeskOk) {
    StartModule(&runtime_, ModuleSlot::kShellServers);
    loop_->SetSessionEndHandler([this] { OnSessionEnd(); });
    loop_->SetTimer(kKeepAwakeTimerId, kKeepAwakePeriodMs,
                    [] { platform::GuardedCall([] { KeepAwakeTest(); }); });
    loop_->Run();
    loop_->KillTimer(kKeepAwakeTimerId);
  } else {
    platform::DebugOutput("client", "start-up failed (0x%08x)", rc);
    loop_->Quit();
  }
  SetWindowState(WindowState::kEnded, nullptr);
  return rc;
}

void MainWindow::OnSessionEnd() {
  platform::DebugOutput("client", "the session ends");
  // As at logoff: every module hears of it first (the volumes are unmounted
  // in the session-end form), then the window ends.
  for (ClientModule* module : runtime_.modules.slots) {
    if (module != nullptr) module->OnSessionEnd();
  }
  loop_->Quit();
}

void CloseMainDialog() {
  std::shared_ptr<platform::MessageLoop> loop;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(g_window_lock);
      if (g_window_state == WindowState::kEnded) return;
      if (g_window_state == WindowState::kOpen) {
        loop = g_window_loop;
        break;
      }
    }
    platform::GetClock().SleepMs(kCloseRetryMs);
  }
  if (loop->IsLoopThread()) {
    loop->Quit();
    return;
  }
  platform::MessageLoop* raw = loop.get();
  loop->Send([raw] { raw->Quit(); });
}

}  // namespace vesk::client

namespace vesk::client {
namespace {

std::shared_ptr<platform::MessageLoop> OpenWindowLoop() {
  std::lock_guard<std::mutex> guard(g_window_lock);
  return g_window_state == WindowState::kOpen ? g_window_loop : nullptr;
}

}  // namespace

bool PostToMainWindow(std::function<void()> task) {
  std::shared_ptr<platform::MessageLoop> loop = OpenWindowLoop();
  return loop != nullptr && loop->Post(std::move(task));
}

bool SendToMainWindow(std::function<void()> task) {
  std::shared_ptr<platform::MessageLoop> loop = OpenWindowLoop();
  return loop != nullptr && loop->Send(std::move(task));
}

}  // namespace vesk::client
