// Cost of reading a large received message: the code read (head only) against
// the full parse of a VeskRetGetDirTree2 of about 50 MiB (450k entries), the
// size of a whole drive's tree. The full parse runs with and without an arena;
// each iteration includes freeing the message, as a receiver does.
//
// Memory is measured by counting every operator new/delete of this program
// (malloc_usable_size of each block): "peak_MiB" is the highest number of live
// heap bytes during one operation above what was live before it; arena blocks
// are counted too, since the arena takes them from operator new. The 50 MiB
// input buffer itself is excluded (it exists before the measurement starts).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace {

std::atomic<size_t> g_live_bytes{0};
std::atomic<size_t> g_peak_bytes{0};

void NoteAllocated(void* p) {
  size_t live = g_live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                malloc_usable_size(p);
  size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

void* CountedAlloc(size_t size, size_t alignment) {
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size == 0 ? 1 : size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p != nullptr) NoteAllocated(p);
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) {
  void* p = CountedAlloc(size, 0);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size, 0); }
void* operator new(size_t size, std::align_val_t align) {
  void* p = CountedAlloc(size, static_cast<size_t>(align));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }

namespace vesk {
namespace {

constexpr int kEntries = 450000;

// A drive's tree as the server sends it: directories of 30 files, names with
// some non-ASCII text, GUID texts, times and server ids.
const std::string& TreeReply() {
  static const std::string* bytes = [] {
    VeskRetGetDirTree2 reply;
    reply.mutable_cmdhead()->set_cmdtype(CMD_GetDirTree2);
    reply.mutable_cmdhead()->set_msgtype(MSG_TYPE_RpcRet);
    reply.mutable_cmdhead()->set_groupuuid("7d0c4e1a9b2f4c6d8e0f1a2b3c4d5e6f");
    reply.mutable_cmdhead()->set_groupid(1234);
    reply.mutable_status()->set_status(VESK2_SUCCESS);
    reply.set_groupuuid("7d0c4e1a9b2f4c6d8e0f1a2b3c4d5e6f");
    char text[64];
    for (int i = 0; i < kEntries; ++i) {
      VeskFile* file = reply.add_files1();
      std::snprintf(text, sizeof(text), "%08x-1c2d-4e5f-8a9b-%012x", i * 2654435761u, i);
      file->set_uuid(text);
      std::snprintf(text, sizeof(text),
                    i % 7 == 0 ? "\xe9\xa1\xb9\xe7\x9b\xae-%06d.docx" : "report_%06d_final.xlsx",
                    i);
      file->set_name(text);
      file->set_size(int64_t{i} * 4099 % 300000000);
      file->set_fsflags(i % 30 == 0 ? 0x10 : 0x20);
      file->set_veskflags(i % 5);
      file->set_ctime(1700000000 + i);
      file->set_version(1 + i % 9);
      file->set_key(int64_t{i} * 1000003);
      file->set_id(100000 + i);
      file->set_parentid(100000 + i / 30 * 30);
      file->set_serveruuid(std::string(16, static_cast<char>(i)));
      file->set_serverid(7);
    }
    auto* out = new std::string;
    reply.SerializeToString(out);
    return out;
  }();
  return *bytes;
}

// Runs `op` and returns the peak of live heap bytes it added, in MiB.
template <typename Op>
double PeakMiB(Op&& op) {
  size_t base = g_live_bytes.load();
  g_peak_bytes.store(base);
  op();
  return static_cast<double>(g_peak_bytes.load() - base) / (1 << 20);
}

void SetCounters(benchmark::State& state, double peak_mib) {
  const std::string& bytes = TreeReply();
  state.counters["peak_MiB"] = peak_mib;
  state.counters["input_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ReadCmdCode(benchmark::State& state) {
  const std::string& bytes = TreeReply();
  double peak = 0;
  for (auto _ : state) {
    VeskCmdCode code;
    peak = PeakMiB([&] {
      if (ReadCmdCode(bytes.data(), bytes.size(), &code) != kVeskOk || code != CMD_GetDirTree2) {
        state.SkipWithError("code read failed");
      }
    });
    benchmark::DoNotOptimize(code);
  }
  SetCounters(state, peak);
}
BENCHMARK(BM_ReadCmdCode)->Unit(benchmark::kMillisecond);

// For comparison: the plain parse as VeskCmdCommon, which keeps a copy of
// every other field as an unknown field.
void BM_ReadCmdCodeByCommonParse(benchmark::State& state) {
  const std::string& bytes = TreeReply();
  double peak = 0;
  for (auto _ : state) {
    VeskCmdCode code = CMD_Status;
    peak = PeakMiB([&] {
      VeskCmdCommon common;
      if (!common.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        state.SkipWithError("parse failed");
      }
      code = common.cmdhead().cmdtype();
    });
    benchmark::DoNotOptimize(code);
  }
  SetCounters(state, peak);
}
BENCHMARK(BM_ReadCmdCodeByCommonParse)->Unit(benchmark::kMillisecond);

void BM_ParseFull(benchmark::State& state) {
  const std::string& bytes = TreeReply();
  double peak = 0;
  for (auto _ : state) {
    peak = PeakMiB([&] {
      VeskRetGetDirTree2 reply;
      if (ParseMessage(bytes.data(), bytes.size(), &reply) != kVeskOk ||
          reply.files1_size() != kEntries) {
        state.SkipWithError("parse failed");
      }
    });
  }
  SetCounters(state, peak);
}
BENCHMARK(BM_ParseFull)->Unit(benchmark::kMillisecond);

void BM_ParseFullArena(benchmark::State& state) {
  const std::string& bytes = TreeReply();
  double peak = 0;
  for (auto _ : state) {
    peak = PeakMiB([&] {
      google::protobuf::Arena arena;
      auto* reply = google::protobuf::Arena::CreateMessage<VeskRetGetDirTree2>(&arena);
      if (ParseMessage(bytes.data(), bytes.size(), reply) != kVeskOk ||
          reply->files1_size() != kEntries) {
        state.SkipWithError("parse failed");
      }
    });
  }
  SetCounters(state, peak);
}
BENCHMARK(BM_ParseFullArena)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
