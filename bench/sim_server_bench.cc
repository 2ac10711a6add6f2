// The simulated server's own time per request, in process and without the
// link: what the end-to-end bench's two cases ask of it.
//
//   small: 1,000 files of 4 KiB, each a create, a diff-file create, its one
//          piece posted and a flag row set, with a second client linked (it
//          is told of every create).
//   large: one diff file of 256 MiB pulled from its creator: the query, the
//          creator's ranges, then its 1,024 answers of one block each.
//
// Prints, per kind of request, the count and the time of each (median, p90,
// max, sum) and the wall time of each case, which includes the checkpoints a
// request waited for. The folder is $VESK_BENCH_DIR when set, else the
// system's temporary folder.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"
#include "sim/server/sim_server.h"

namespace {

namespace sim = vesk::sim;
using Clock = std::chrono::steady_clock;

constexpr int kSmallFiles = 1000;
constexpr int kSmallSize = 4096;
constexpr int64_t kLargeSize = int64_t{256} << 20;
constexpr int64_t kBlock = 262144;

class KeepPushes : public sim::PushSink {
 public:
  void Push(uint8_t, std::string message) override { pushes.push_back(std::move(message)); }
  void Drop() override {}
  std::vector<std::string> pushes;
};

struct Group {
  int32_t id = 0;
  int64_t root = 0;
};

class Timings {
 public:
  // Sends one request; exits when it is not answered with success.
  std::string Send(sim::SimServer& server, int64_t session, uint8_t channel, const char* what,
                   const std::string& message) {
    const Clock::time_point start = Clock::now();
    const sim::ServerAnswer answer = server.Handle(session, channel, message);
    times_[what].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    server.AnswerSent();
    vesk::VeskRetStatus status;
    if (answer.kind != sim::ServerAnswer::Kind::kReply ||
        !status.ParsePartialFromString(answer.reply) ||
        status.status().status() != vesk::VESK2_SUCCESS) {
      std::fprintf(stderr, "sim_server_bench: %s was refused\n", what);
      std::exit(1);
    }
    return answer.reply;
  }

  void Print(const char* title, double wall_ms) const {
    std::printf("\n%s: %.0f ms\n\n", title, wall_ms);
    std::printf("| request | count | median (us) | p90 (us) | max (us) | sum (ms) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (auto [what, values] : times_) {
      std::sort(values.begin(), values.end());
      double sum = 0;
      for (double v : values) sum += v;
      std::printf("| %s | %zu | %.0f | %.0f | %.0f | %.1f |\n", what.c_str(), values.size(),
                  values[values.size() / 2], values[values.size() * 9 / 10], values.back(),
                  sum / 1000);
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

template <typename M>
void Head(M* m, vesk::VeskCmdCode code, const Group& group, int64_t file_id,
          const std::string& uuid) {
  m->mutable_cmdhead()->set_cmdtype(code);
  m->mutable_cmdhead()->set_msgtype(vesk::MSG_TYPE_Rpc);
  m->mutable_cmdhead()->set_groupid(group.id);
  if (file_id != 0) m->mutable_cmdhead()->set_fileid(file_id);
  if (!uuid.empty()) m->mutable_cmdhead()->set_fileuuid(uuid);
}

std::string Uuid(char kind, int n) {
  char text[33];
  std::snprintf(text, sizeof(text), "%c%031d", kind, n);
  return text;
}

int64_t CreateFile(Timings& t, sim::SimServer& server, int64_t session, const Group& group, int n) {
  vesk::VeskCmdCreateFile create;
  Head(&create, vesk::CMD_CreateFile, group, 0, Uuid('f', n));
  create.set_filename("f" + std::to_string(n));
  create.set_parentid(group.root);
  create.set_fsflags(0x20);
  vesk::VeskRetCreateFile created;
  created.ParseFromString(
      t.Send(server, session, sim::kLinkControl1, "create", create.SerializeAsString()));
  return created.cmdhead().fileid();
}

int64_t CreateDiff(Timings& t, sim::SimServer& server, int64_t session, const Group& group,
                   int64_t file, int n, int64_t size) {
  vesk::VeskCmdCreateDiffFile diff;
  Head(&diff, vesk::CMD_CreateDiffFile, group, 0, Uuid('e', n));
  diff.mutable_cmdhead()->set_containerid(1);
  diff.set_masterfileid(file);
  diff.set_filesize(size);
  diff.set_difftype(1);
  diff.set_version(1);
  vesk::VeskRetCreateDiffFile created;
  created.ParseFromString(
      t.Send(server, session, sim::kLinkControl1, "diff create", diff.SerializeAsString()));
  return created.cmdhead().fileid();
}

std::string Piece(const Group& group, int64_t diff, int64_t offset, int64_t length,
                  bool to_server) {
  vesk::VeskMsgPeerPostData post;
  Head(&post, vesk::MSG_PeerPostData, group, diff, "");
  post.mutable_cmdhead()->set_msgtype(vesk::MSG_TYPE_Msg);
  post.set_offset(offset);
  post.set_data(std::string(static_cast<size_t>(length), static_cast<char>('a' + offset % 26)));
  post.set_toserver(to_server ? 1 : 0);
  return post.SerializeAsString();
}

void Small(sim::SimServer& server, int64_t creator, const Group& group) {
  Timings t;
  const Clock::time_point start = Clock::now();
  for (int n = 0; n < kSmallFiles; ++n) {
    const int64_t file = CreateFile(t, server, creator, group, n);
    const int64_t diff = CreateDiff(t, server, creator, group, file, n, kSmallSize);
    t.Send(server, creator, sim::kLinkData3, "piece posted",
           Piece(group, diff, 0, kSmallSize, true));
    vesk::VeskCmdSetVeskFlags flags;
    Head(&flags, vesk::CMD_SetVeskFlags, group, file, "");
    flags.set_veskflags(0x4);
    t.Send(server, creator, sim::kLinkControl1, "flags", flags.SerializeAsString());
  }
  t.Print("small: 1,000 files of 4 KiB",
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

void Large(sim::SimServer& server, int64_t creator, const Group& group) {
  Timings t;
  const Clock::time_point start = Clock::now();
  const int64_t file = CreateFile(t, server, creator, group, kSmallFiles);
  const int64_t diff = CreateDiff(t, server, creator, group, file, kSmallFiles, kLargeSize);
  vesk::VeskMsgPeerPostFileInfo info;
  Head(&info, vesk::MSG_PeerPostFileInfo, group, diff, "");
  info.mutable_cmdhead()->set_msgtype(vesk::MSG_TYPE_Msg);
  vesk::VeskP2pDataRec* range = info.add_datarec();
  range->set_offset(0);
  range->set_len(kLargeSize);
  t.Send(server, creator, sim::kLinkData1, "ranges offered", info.SerializeAsString());
  for (int64_t offset = 0; offset < kLargeSize; offset += kBlock) {
    t.Send(server, creator, sim::kLinkData3, "piece answered",
           Piece(group, diff, offset, kBlock, false));
  }
  t.Print("large: 256 MiB pulled from its creator",
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

}  // namespace

int main() {
  // As VeskSimServer does: messages of a block are reused heap, not fresh
  // mappings whose pages all fault in.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  const char* base = std::getenv("VESK_BENCH_DIR");
  std::string pattern =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "vesk_sim_server_bench_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string folder = pattern;
  {
    sim::SimServer server(folder);
    KeepPushes creator_sink;
    KeepPushes other_sink;
    int64_t creator = 0;
    int64_t other = 0;
    if (server.Attach("demo", "a", false, &creator_sink, &creator) != kVeskOk ||
        server.Attach("demo", "b", false, &other_sink, &other) != kVeskOk) {
      return 1;
    }
    Group group;
    for (const std::string& push : creator_sink.pushes) {
      vesk::VeskCmdMount mount;
      vesk::VeskCmdCode code;
      if (vesk::ReadCmdCode(push.data(), push.size(), &code) == kVeskOk &&
          code == vesk::CMD_Mount && mount.ParseFromString(push)) {
        group.id = mount.groupid();
        group.root = mount.rootid();
      }
    }
    if (group.id == 0) return 1;
    Small(server, creator, group);
    Large(server, creator, group);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
