/*
 * Serves two Unix sockets in the given directory: server.sock carries framed links and
 * control.sock carries newline-ended command lines. Each accepted link becomes a Link, whose
 * reader thread starts a writer and three workers, attaches a session from the hello frame, and
 * passes each request frame to the worker of its channel. Push replies go straight to the server.
 * Workers call SimServer::Handle and queue the replies, which the writer sends along with pushes.
 * Accept loops remove finished links and control connections as they go, and Stop tears everything
 * down.
 */
#include "sim/server/link_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "platform/debug_log.h"
#include "sim/blocking_queue.h"
#include "sim/server/link_frame.h"
#include "sim/server/names.h"
#include "sim/server/unix_socket.h"

namespace vesk::sim {
namespace {

constexpr char kTag[] = "simserver";
constexpr int kAcceptSliceMs = 100;
// Control bytes buffered beyond 1 MiB close the connection.
constexpr size_t kMaxControlLine = 1 << 20;

// Index of a request channel among the link's workers; -1 for the others.
int WorkerIndex(uint8_t channel) {
  // Requests are taken only on control1, data1 and data3. Each of these has one worker, so
  // requests on one channel are answered in order while different channels run in parallel.
  switch (channel) {
    case kLinkControl1:
      return 0;
    case kLinkData1:
      return 1;
    case kLinkData3:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

// One GUI program's link.
class Link : public PushSink {
 public:
  // All members are constructed before the reader starts. The reader then creates the writer and
  // the workers itself and joins them before it returns, so joining reader_ alone covers every
  // thread.
  Link(SimServer* server, int fd) : server_(server), fd_(fd) {
    reader_ = std::thread(&Link::Read, this);
  }
  ~Link() override {
    Drop();
    reader_.join();
    close(fd_);
  }
  bool finished() const { return finished_.load(); }

  void Push(uint8_t channel, std::string message) override {
    // Pre-incremented, so a link's first push carries sequence 1; the counter is atomic because
    // pushes need not come from the link's own threads.
    outgoing_.Put(EncodeLinkFrame(LinkKind::kPush, channel, ++push_sequence_, message));
  }
  void Drop() override {
    // The exchange makes only the first Drop shut the socket. The shutdown wakes the reader with
    // end of stream and makes the writer's next send fail.
    if (!dropped_.exchange(true)) shutdown(fd_, SHUT_RDWR);
    StopWaiting();
  }

 private:
  struct Request {
    uint8_t channel;
    uint64_t sequence;
    std::string message;
  };

  // Cuts short a reply's delay.
  void StopWaiting() {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
    stop_cv_.notify_all();
  }

  void Read() {
    writer_ = std::thread(&Link::Write, this);
    for (size_t i = 0; i < workers_.size(); ++i) {
      workers_[i] = std::thread(&Link::Work, this, i);
    }
    // The reader stops once the link is dropped, whichever thread drops it.
    auto stop = [this] { return dropped_.load(); };
    LinkFrame frame;
    // Anything other than a valid hello that the server accepts as the first frame ends the link
    // without a session.
    if (ReadLinkFrame(fd_, stop, &frame) == LinkRead::kFrame && frame.kind == LinkKind::kHello &&
        Attach(frame.message)) {
      for (;;) {
        const LinkRead got = ReadLinkFrame(fd_, stop, &frame);
        if (got == LinkRead::kBad) platform::DebugOutput(kTag, "bad frame: link closed");
        if (got != LinkRead::kFrame) break;
        // Push replies skip the workers and go to the server at once, on the reader thread.
        if (frame.kind == LinkKind::kPushReply) {
          server_->PushAnswered(session_, frame.message);
          continue;
        }
        const int worker = WorkerIndex(frame.channel);
        if (frame.kind != LinkKind::kRequest || worker < 0) {
          platform::DebugOutput(kTag, "frame of kind %d on channel %d: link closed",
                                static_cast<int>(frame.kind), frame.channel);
          break;
        }
        requests_[worker].Put(Request{frame.channel, frame.sequence, std::move(frame.message)});
      }
    }
    // The session ends before the socket does, so a peer that sees the end
    // of its link finds the server already without it.
    StopWaiting();
    // Closing the request queues ends the workers' Take loops. The outgoing queue is closed only
    // after the workers are joined, so no reply is queued after the close.
    for (auto& queue : requests_) queue.Close();
    for (auto& worker : workers_) worker.join();
    outgoing_.Close();
    writer_.join();
    // Session 0 means Attach never succeeded, so there is nothing to detach.
    if (session_ != 0) server_->Detach(session_);
    Drop();
    finished_.store(true);
  }

  // "<reconnect> <user> <client>"
  bool Attach(const std::string& hello) {
    // "1 alice pc1" gives a = 1 and b = 7, so user is "alice" and client is "pc1". Everything
    // after the second space belongs to the client name, spaces included.
    const size_t a = hello.find(' ');
    const size_t b = a == std::string::npos ? a : hello.find(' ', a + 1);
    if (b == std::string::npos || (hello.substr(0, a) != "0" && hello.substr(0, a) != "1")) {
      return false;
    }
    const std::string user = hello.substr(a + 1, b - a - 1);
    const std::string client = hello.substr(b + 1);
    int64_t session = 0;
    if (server_->Attach(user, client, hello[0] == '1', this, &session) != kVeskOk) return false;
    session_ = session;
    return true;
  }

  void Work(size_t index) {
    while (std::optional<Request> request = requests_[index].Take()) {
      // kDrop closes the whole link; kSilent sends no reply frame at all for the request.
      const ServerAnswer answer = server_->Handle(session_, request->channel, request->message);
      if (answer.kind == ServerAnswer::Kind::kDrop) {
        Drop();
        return;
      }
      if (answer.kind == ServerAnswer::Kind::kSilent) continue;
      if (answer.delay_ms != 0) {
        std::unique_lock<std::mutex> lock(stop_mu_);
        // The delay ends early once StopWaiting runs, and the reply is still queued afterwards.
        stop_cv_.wait_for(lock, std::chrono::milliseconds(answer.delay_ms),
                          [this] { return stopping_; });
      }
      outgoing_.Put(
          EncodeLinkFrame(LinkKind::kReply, request->channel, request->sequence, answer.reply));
      // Called once the reply is queued, not once it is written.
      server_->AnswerSent();
    }
  }

  void Write() {
    while (std::optional<std::string> frame = outgoing_.Take()) {
      // A failed write drops the link, which in turn ends the reader.
      if (!WriteAllBytes(fd_, *frame)) {
        Drop();
        return;
      }
    }
  }

  SimServer* const server_;
  const int fd_;
  int64_t session_ = 0;
  std::atomic<uint64_t> push_sequence_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  BlockingQueue<std::string> outgoing_;
  std::array<BlockingQueue<Request>, 3> requests_;
  std::array<std::thread, 3> workers_;
  std::thread writer_;
  std::thread reader_;
};

LinkServer::LinkServer(SimServer* server) : server_(server) {}

LinkServer::~LinkServer() { Stop(); }

// If either socket fails to listen, Stop closes the one that did open, and no thread is started.
bool LinkServer::Start(const std::string& dir) {
  link_fd_ = ListenUnix(dir + "/server.sock");
  control_fd_ = ListenUnix(dir + "/control.sock");
  if (link_fd_ < 0 || control_fd_ < 0) {
    platform::DebugOutput(kTag, "cannot listen in %s", dir.c_str());
    Stop();
    return false;
  }
  link_acceptor_ = std::thread(&LinkServer::AcceptLinks, this);
  control_acceptor_ = std::thread(&LinkServer::AcceptControl, this);
  return true;
}

void LinkServer::Stop() {
  // The acceptors notice stop_ within one 100 ms accept slice, and only after they are joined are
  // the lists emptied.
  stop_.store(true);
  if (link_acceptor_.joinable()) link_acceptor_.join();
  if (control_acceptor_.joinable()) control_acceptor_.join();
  ReapLinks(true);
  ReapControl(true);
  // Each descriptor is set to -1 after closing, so the destructor's Stop after an explicit Stop
  // closes nothing twice.
  for (int* fd : {&link_fd_, &control_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void LinkServer::ReapLinks(bool all) {
  std::list<std::unique_ptr<Link>> done;
  {
    std::lock_guard<std::mutex> lock(links_mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (all || (*it)->finished()) {
        done.push_back(std::move(*it));
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying a Link joins its threads, which may take a while, so this happens after links_mu_
  // is released; AcceptLinks needs that lock to add links.
  done.clear();  // joins their threads, outside the list lock
}

void LinkServer::AcceptLinks() {
  while (!stop_.load()) {
    ReapLinks(false);
    const int fd = AcceptWithin(link_fd_, kAcceptSliceMs);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(links_mu_);
    links_.push_back(std::make_unique<Link>(server_, fd));
  }
}

void LinkServer::ReapControl(bool all) {
  std::lock_guard<std::mutex> lock(control_mu_);
  for (auto it = control_connections_.begin(); it != control_connections_.end();) {
    // With all set, this also joins connections still being served; they leave their loop within
    // one poll slice once stop_ is set.
    if (all || (*it)->done.load()) {
      (*it)->thread.join();
      it = control_connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void LinkServer::AcceptControl() {
  while (!stop_.load()) {
    ReapControl(false);
    const int fd = AcceptWithin(control_fd_, kAcceptSliceMs);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(control_mu_);
    auto connection = std::make_unique<ControlConnection>();
    connection->thread = std::thread(&LinkServer::ServeControl, this, fd, connection.get());
    control_connections_.push_back(std::move(connection));
  }
}

void LinkServer::ServeControl(int fd, ControlConnection* connection) {
  std::string buffer;
  char chunk[4096];
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kAcceptSliceMs) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // The size is checked before lines are split off, so a read that takes the buffer past 1 MiB
    // closes the connection even if it ends with a newline.
    if (buffer.size() > kMaxControlLine) break;
    size_t end;
    bool failed = false;
    // Lines are answered in the order they arrive, one answer line per command line; a trailing
    // partial line stays buffered for the next read.
    while (!failed && (end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      failed = !WriteAllBytes(fd, server_->Control(line) + "\n");
    }
    if (failed) break;
  }
  close(fd);
  // Set last, after the descriptor is closed, so ReapControl joins only a thread that has finished
  // with it.
  connection->done.store(true);
}

}  // namespace vesk::sim
