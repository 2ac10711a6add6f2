// The driver-request handlers in-process, through the loopback driver in its
// call-on-caller mode (requests run on the calling thread over its own
// buffers, as the FUSE workers run them), against the same work done with
// plain system calls on the same file system.
//
//   data:     sequential 128 KiB and 1 MiB writes and reads of one file,
//             random 4 KiB reads and writes (VESK_BENCH_FILE_MIB, default 1024)
//   names:    create + find of 1k, 10k and 50k files in one directory
//   listings: every entry of those directories with a load of each, and two
//             listings of the largest interleaved
// Compare the Raw* lines with the others: the ratio and the time per item
// (counter "us_per_item") are the figures of interest.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/fs/fsd_dispatch.h"
#include "client/fs/fsd_records.h"
#include "client/fs/loopback_driver_channel.h"
#include "client/fs/sync_calls_test_support.h"
#include "client/sync/queue/cmd_queue.h"
#include "client/volume/client_state.h"
#include "client/volume/tree_test_support.h"
#include "platform/disk_space.h"

namespace vesk::client {
namespace {

constexpr int32_t kDrive = 9;
constexpr uint32_t kInodes = 70000;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t FileBytes() {
  const char* text = std::getenv("VESK_BENCH_FILE_MIB");
  const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 1024;
  return (mib == 0 ? 1024 : mib) * kMiB;
}

[[nodiscard]] ResultCode PlentyOfSpace(std::u16string_view, uint64_t* free_bytes) {
  *free_bytes = 1ull << 42;
  return kVeskOk;
}

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof(T));
}
template <typename T>
T Field(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

std::vector<uint8_t> Request(size_t length) {
  std::vector<uint8_t> r(length, 0);
  r[platform::kFsdTagOffset] = 0x5A;
  Put<uint32_t>(r, platform::kFsdDriveOffset, kDrive);
  return r;
}

// One volume with the dispatcher registered on the loopback driver, made on
// first use and kept for the whole run; main closes it, which takes the
// container files and the raw files (about 2 GiB) out of the temp folder.
class Drive {
 public:
  static Drive& Get() {
    std::unique_ptr<Drive>& drive = Instance();
    if (drive == nullptr) drive.reset(new Drive());
    return *drive;
  }
  static void Close() { Instance().reset(); }

  ~Drive() {
    if (raw_fd_ >= 0) ::close(raw_fd_);
    if (context_ == nullptr) return;
    dispatcher_.reset();
    platform::SetDiskSpaceProbe(nullptr);
    context_->gate.CloseAndDrain();
    context_->GroupID.store(0);
    StopCmdQueue(context_);
  }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  bool ok() const { return ok_; }
  const std::string& raw_folder() const { return raw_.path(); }

  // One request; the status word of the reply, or 0xFFFFFFFF when the
  // driver did not deliver it.
  uint32_t Call(uint32_t code, std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                uint32_t* reply_size = nullptr) {
    uint32_t size = 0;
    int result = 0;
    if (!channel_.Call(code, request.data(), request.size(), reply.data(), reply.size(), &size,
                       &result)) {
      return 0xFFFFFFFF;
    }
    if (reply_size != nullptr) *reply_size = size;
    return Field<uint32_t>(reply.data(), platform::kFsdReplyStatusOffset);
  }

  uint32_t Create(uint32_t parent, const std::u16string& name, bool directory) {
    std::vector<uint8_t> request = Request(44 + 2 * name.size());
    Put<uint32_t>(request, 28, parent);
    Put<uint32_t>(request, 32, directory ? 2 : 1);
    Put<uint8_t>(request, 36, directory ? 0x10 : 0x20);
    Put<uint32_t>(request, 40, static_cast<uint32_t>(2 * name.size()));
    std::memcpy(&request[44], name.data(), 2 * name.size());
    std::vector<uint8_t> reply(1024);
    if (Call(platform::kFsdCreateInode, request, reply) != platform::kNtSuccess) return 0;
    return Field<uint32_t>(reply.data(), 24);
  }
  bool Find(uint32_t dir, const std::u16string& name) {
    std::vector<uint8_t> request = Request(32 + 2 * name.size());
    Put<uint32_t>(request, 24, dir);
    Put<uint32_t>(request, 28, static_cast<uint32_t>(2 * name.size()));
    std::memcpy(&request[32], name.data(), 2 * name.size());
    std::vector<uint8_t> reply(1024);
    return Call(platform::kFsdFindEntry, request, reply) == platform::kNtSuccess;
  }
  // A read's reply is the data itself, with no header or status (the
  // bytes where a status would be are file data): it succeeded when the
  // reply-size word is the length asked for, and failed when it is 0.
  bool Read(std::vector<uint8_t>& request, std::vector<uint8_t>& reply, uint32_t length) {
    uint32_t size = 0;
    int result = 0;
    return channel_.Call(platform::kFsdReadInode, request.data(), request.size(), reply.data(),
                         reply.size(), &size, &result) &&
           size == length;
  }
  // The load and unload the driver makes around a stat.
  bool LoadAndUnload(uint32_t inode) {
    std::vector<uint8_t> load = Request(28);
    Put<uint32_t>(load, 24, inode);
    std::vector<uint8_t> reply(1024);
    if (Call(platform::kFsdLoadInode, load, reply) != platform::kNtSuccess) return false;
    std::vector<uint8_t> unload = Request(36);
    Put<uint32_t>(unload, 24, inode);
    Put<uint32_t>(unload, 28, 1);
    return Call(platform::kFsdUnloadInode, unload, reply) == platform::kNtSuccess;
  }
  // One step of a listing: the entry's inode (0 at the end) and the cursor
  // of the next step.
  uint32_t ListStep(uint32_t dir, uint32_t* cursor) {
    std::vector<uint8_t> request = Request(44);
    Put<uint32_t>(request, 24, dir);
    Put<uint32_t>(request, 32, *cursor);
    Put<uint8_t>(request, 36, 1);
    std::vector<uint8_t> reply(1024);
    if (Call(platform::kFsdGetDirEntry, request, reply) != platform::kNtSuccess) return 0;
    *cursor = Field<uint32_t>(reply.data(), 568);
    return Field<uint32_t>(reply.data(), 24);
  }

  uint32_t data_file() const { return data_file_; }
  // The raw file beside the container, written once in full.
  int RawFile(uint64_t bytes) {
    if (raw_fd_ >= 0) return raw_fd_;
    const std::string path = raw_folder() + "/raw-data";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> chunk(kMiB);
    for (uint64_t at = 0; fd >= 0 && at < bytes; at += kMiB) {
      std::memset(chunk.data(), static_cast<int>(at / kMiB), kMiB);
      if (::pwrite(fd, chunk.data(), kMiB, static_cast<off_t>(at)) != static_cast<ssize_t>(kMiB)) {
        ::close(fd);
        fd = -1;
      }
    }
    raw_fd_ = fd;
    return fd;
  }
  uint32_t Directory(int files) {
    auto it = directories_.find(files);
    return it == directories_.end() ? 0 : it->second;
  }
  void SetDirectory(int files, uint32_t inode) { directories_[files] = inode; }

  // The data file's inode, made on first use with its whole length written.
  uint32_t DataFile(uint64_t bytes) {
    if (data_file_ != 0) return data_file_;
    const uint32_t f = Create(core::kRootInode, u"data", false);
    if (f == 0) return 0;
    std::vector<uint8_t> request = Request(52 + kMiB);
    Put<uint32_t>(request, 32, f);
    Put<uint32_t>(request, 48, static_cast<uint32_t>(kMiB));
    std::vector<uint8_t> reply(1024);
    for (uint64_t at = 0; at < bytes; at += kMiB) {
      Put<uint64_t>(request, 40, at);
      std::memset(&request[52], static_cast<int>(at / kMiB), kMiB);
      if (Call(platform::kFsdWriteInode, request, reply) != platform::kNtSuccess) return 0;
    }
    data_file_ = f;
    return f;
  }

 private:
  Drive() : volume_(kDrive, kInodes, static_cast<uint32_t>(FileBytes() / kClientBlockSize) + 64) {
    context_ = GetDriveContext(kDrive);
    if (!volume_.ok() || context_ == nullptr) return;
    ClientState* state = GetClientState();
    state->process_id = static_cast<uint32_t>(getpid());
    state->block_size = kClientBlockSize;
    ClientIdentity identity;
    identity.client_id = 0x1234;
    state->SetIdentity(identity);
    std::strcpy(context_->GroupUUID, "aabbccdd-0011-2233-4455-66778899aabb");
    context_->personal = 1;
    if (StartCmdQueue(context_) != kVeskOk) return;
    PublishDriveContext(context_, 77);
    platform::SetDiskSpaceProbe(PlentyOfSpace);
    // Raw file access has no cipher: the comparison is of the paths alone,
    // unless VESK_BENCH_CIPHER=1 asks for the drive's cipher.
    const char* cipher = std::getenv("VESK_BENCH_CIPHER");
    const bool keep_cipher = cipher != nullptr && std::strcmp(cipher, "1") == 0;
    if (context_->cipher != nullptr && !keep_cipher) context_->cipher->disabled = 1;
    FsHooks hooks;
    testing::PlugRealSyncCalls(&hooks);
    dispatcher_ = std::make_unique<DriverRequestDispatcher>(std::move(hooks), [](int32_t) {});
    ok_ = channel_.Register(DriverChannel::kModeCurrent, dispatcher_->Callback());
    channel_.SetCallOnCaller(true);
  }

  static std::unique_ptr<Drive>& Instance() {
    static std::unique_ptr<Drive> drive;
    return drive;
  }

  testing::TreeVolume volume_;
  core::testing::TempFolder raw_;
  int raw_fd_ = -1;
  DriveContext* context_ = nullptr;
  std::unique_ptr<DriverRequestDispatcher> dispatcher_;
  LoopbackDriverChannel channel_;
  bool ok_ = false;
  uint32_t data_file_ = 0;
  std::map<int, uint32_t> directories_;
};

enum class Pattern { kSequential, kRandom };

// Reads (or writes) `piece` bytes per iteration, one after the other
// (wrapping at the end of the file) or at random aligned offsets.
void HandlerData(benchmark::State& state, bool write, Pattern pattern) {
  Drive& drive = Drive::Get();
  const uint64_t bytes = FileBytes();
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  const uint32_t f = drive.ok() ? drive.DataFile(bytes) : 0;
  if (f == 0) {
    state.SkipWithError("no volume");
    return;
  }
  std::vector<uint8_t> request = write ? Request(52 + piece) : Request(41);
  std::vector<uint8_t> reply(write ? 1024 : piece + 24);
  Put<uint32_t>(request, write ? 32 : 24, f);
  if (write) Put<uint32_t>(request, 48, piece);
  if (!write) Put<uint32_t>(request, 28, piece);
  std::mt19937_64 random(7);
  uint64_t at = 0;
  for (auto _ : state) {
    const uint64_t offset = pattern == Pattern::kRandom ? (random() % (bytes / piece)) * piece : at;
    Put<uint64_t>(request, write ? 40 : 32, offset);
    const bool done =
        write ? drive.Call(platform::kFsdWriteInode, request, reply) == platform::kNtSuccess
              : drive.Read(request, reply, piece);
    if (!done) {
      state.SkipWithError("request failed");
      break;
    }
    at = (at + piece) % bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}

void RawData(benchmark::State& state, bool write, Pattern pattern) {
  const uint64_t bytes = FileBytes();
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  const int fd = Drive::Get().RawFile(bytes);
  if (fd < 0) {
    state.SkipWithError("no raw file");
    return;
  }
  std::vector<uint8_t> buffer(piece, 1);
  std::mt19937_64 random(7);
  uint64_t at = 0;
  for (auto _ : state) {
    const uint64_t offset = pattern == Pattern::kRandom ? (random() % (bytes / piece)) * piece : at;
    const ssize_t done = write ? ::pwrite(fd, buffer.data(), piece, static_cast<off_t>(offset))
                               : ::pread(fd, buffer.data(), piece, static_cast<off_t>(offset));
    if (done != static_cast<ssize_t>(piece)) {
      state.SkipWithError("raw i/o failed");
      break;
    }
    at = (at + piece) % bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}

void BM_SeqWrite(benchmark::State& s) { HandlerData(s, true, Pattern::kSequential); }
void BM_SeqRead(benchmark::State& s) { HandlerData(s, false, Pattern::kSequential); }
void BM_RandomWrite(benchmark::State& s) { HandlerData(s, true, Pattern::kRandom); }
void BM_RandomRead(benchmark::State& s) { HandlerData(s, false, Pattern::kRandom); }
void BM_RawSeqWrite(benchmark::State& s) { RawData(s, true, Pattern::kSequential); }
void BM_RawSeqRead(benchmark::State& s) { RawData(s, false, Pattern::kSequential); }
void BM_RawRandomWrite(benchmark::State& s) { RawData(s, true, Pattern::kRandom); }
void BM_RawRandomRead(benchmark::State& s) { RawData(s, false, Pattern::kRandom); }
BENCHMARK(BM_SeqWrite)->Arg(128 * 1024)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_RawSeqWrite)->Arg(128 * 1024)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_SeqRead)->Arg(128 * 1024)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_RawSeqRead)->Arg(128 * 1024)->Arg(kMiB)->UseRealTime();
BENCHMARK(BM_RandomRead)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawRandomRead)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RandomWrite)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawRandomWrite)->Arg(4096)->UseRealTime();

// Microseconds of wall time per item: a rate of items per microsecond,
// inverted.
benchmark::Counter PerItem(double items) {
  return benchmark::Counter(items / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::u16string NameOf(int i) {
  const std::string text = "file-" + std::to_string(i);
  return std::u16string(text.begin(), text.end());
}

// Creates `files` files in a new directory and finds each: one iteration.
void BM_CreateAndFind(benchmark::State& state) {
  Drive& drive = Drive::Get();
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string dir_text = "dir-" + std::to_string(files);
    const uint32_t dir =
        drive.ok()
            ? drive.Create(core::kRootInode, std::u16string(dir_text.begin(), dir_text.end()), true)
            : 0;
    if (dir == 0) {
      state.SkipWithError("no directory");
      return;
    }
    for (int i = 0; i < files; ++i) {
      const std::u16string name = NameOf(i);
      if (drive.Create(dir, name, false) == 0 || !drive.Find(dir, name)) {
        state.SkipWithError("create or find failed");
        return;
      }
    }
    drive.SetDirectory(files, dir);
  }
  state.counters["us_per_item"] = PerItem(static_cast<double>(state.iterations()) * files);
}

void BM_RawCreateAndStat(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string dir = Drive::Get().raw_folder() + "/dir-" + std::to_string(files);
    ::mkdir(dir.c_str(), 0700);
    for (int i = 0; i < files; ++i) {
      const std::string path = dir + "/file-" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      struct stat st;
      if (fd < 0 || ::close(fd) != 0 || ::stat(path.c_str(), &st) != 0) {
        state.SkipWithError("raw create failed");
        return;
      }
    }
  }
  state.counters["us_per_item"] = PerItem(static_cast<double>(state.iterations()) * files);
}

// Lists the directory of `files` (made by BM_CreateAndFind) with a load of
// each entry; `interleaved` runs two listings step by step together.
void ListAndLoad(benchmark::State& state, bool interleaved) {
  Drive& drive = Drive::Get();
  const int files = static_cast<int>(state.range(0));
  const uint32_t dir = drive.Directory(files);
  if (dir == 0) {
    state.SkipWithError("run BM_CreateAndFind first");
    return;
  }
  // One pass first, untimed: the first load and unload of a new file does
  // once-only work (its first close), which is no part of a listing.
  for (uint32_t cursor = 0, inode = drive.ListStep(dir, &cursor); inode != 0;
       inode = drive.ListStep(dir, &cursor)) {
    if (!drive.LoadAndUnload(inode)) {
      state.SkipWithError("load failed");
      return;
    }
  }
  int64_t items = 0;
  for (auto _ : state) {
    uint32_t cursors[2] = {0, 0};
    bool open[2] = {true, interleaved};
    while (open[0] || open[1]) {
      for (int l = 0; l < 2; ++l) {
        if (!open[l]) continue;
        const uint32_t inode = drive.ListStep(dir, &cursors[l]);
        if (inode == 0) {
          open[l] = false;
          continue;
        }
        ++items;
        if (!drive.LoadAndUnload(inode)) {
          state.SkipWithError("load failed");
          return;
        }
      }
    }
  }
  state.counters["us_per_item"] = PerItem(static_cast<double>(items));
}
void BM_ListAndLoad(benchmark::State& s) { ListAndLoad(s, false); }
void BM_TwoInterleavedListings(benchmark::State& s) { ListAndLoad(s, true); }

void BM_RawListAndStat(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string path = Drive::Get().raw_folder() + "/dir-" + std::to_string(files);
  int64_t items = 0;
  for (auto _ : state) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      state.SkipWithError("run BM_RawCreateAndStat first");
      return;
    }
    for (dirent* e = ::readdir(dir); e != nullptr; e = ::readdir(dir)) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0) ++items;
    }
    ::closedir(dir);
  }
  state.counters["us_per_item"] = PerItem(static_cast<double>(items));
}

BENCHMARK(BM_CreateAndFind)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawCreateAndStat)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ListAndLoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TwoInterleavedListings)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawListAndStat)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vesk::client

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vesk::client::Drive::Close();
  return 0;
}
