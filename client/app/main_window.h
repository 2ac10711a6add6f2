// MainWindow: the client's hidden main window, whose life is the life of the
// client. It is an event loop on the main thread: posted work, the 8-second
// keep-awake timer, a close sent from another thread, and the end of the
// session (SIGTERM or SIGINT here).
#ifndef VESK_CLIENT_APP_MAIN_WINDOW_H_
#define VESK_CLIENT_APP_MAIN_WINDOW_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/app/client_init.h"
#include "platform/message_loop.h"
#include "util/result_code.h"

namespace vesk::client {

inline constexpr uint32_t kKeepAwakeTimerId = 2;
inline constexpr uint32_t kKeepAwakePeriodMs = 8000;

class MainWindow {
 public:
  // `loop` runs the window; `runtime` holds the modules. From now until Run
  // has opened the window, CloseMainDialog waits for it.
  MainWindow(std::shared_ptr<platform::MessageLoop> loop, ClientRuntime& runtime);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Opens the window: makes it the main window, runs ClientInit, resumes the
  // shell-extension servers and starts the keep-awake timer. Then runs the
  // loop until the window ends. Returns ClientInit's result (the loop does
  // not run when it failed).
  [[nodiscard]] ResultCode Run();

 private:
  void OnSessionEnd();

  std::shared_ptr<platform::MessageLoop> loop_;
  ClientRuntime& runtime_;
};

// Ends the main window and so the client: waits (in 100 ms sleeps) until the
// window is open, then has the window's thread handle the close and returns
// once it has. Returns at once when the window has already ended. From the
// window's own thread it ends the window directly.
void CloseMainDialog();

// Runs `task` on the main window's thread: Post returns at once, Send once
// the task has run. Both answer false when no window is open (before it
// opens, or once it has ended), and Send also from the window's own thread.
bool PostToMainWindow(std::function<void()> task);
bool SendToMainWindow(std::function<void()> task);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_MAIN_WINDOW_H_
