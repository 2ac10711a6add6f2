// The merge of received trees: parsing a tree answer, a refresh merge
// (records, build, UpdateLocalDirTreeMain2) into a local tree that matches
// the answer but for 1% changes (renamed, moved, new, deleted, newer), a
// first merge into an empty tree, and the container creates of the same
// items alone. Shapes: folders of 100 entries, or one flat folder.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/tree/main_tree_merge.h"
#include "client/sync/tree/merge_effects.h"
#include "client/sync/tree/recv_records.h"
#include "client/volume/drive_context.h"
#include "client/volume/tree_test_support.h"
#include "client/volume/volume_table.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace {

using namespace vesk;
using namespace vesk::client;
using vesk::client::testing::TreeVolume;

// Builds GUID text with a fixed prefix and the id as the last 12 hex digits, zero-padded, so id 10
// ends in "00000000000a". The largest id made here is near 1,200,000, so the text stays 36
// characters and fits the buffer.
std::string GuidText(uint64_t id) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(id));
  return text;
}

// Appends one entry to the answer's files1 list. The uuid comes from the id, so an item keeps the
// same uuid in the plain and the changed answer. The directory flag picks one of two fsflags
// values, and every entry gets the same ctime.
void AddFile(VeskRetGetDirTree2* answer, int64_t id, int64_t parent, const std::string& name,
             bool directory, int32_t version = 1) {
  VeskFile* f = answer->add_files1();
  f->set_id(id);
  f->set_parentid(parent);
  f->set_name(name);
  f->set_uuid(GuidText(static_cast<uint64_t>(id)));
  f->set_fsflags(directory ? 0x10 : 0x20);
  f->set_version(version);
  f->set_ctime(1700000000);
}

// `files` files in folders of `per_folder` (0: all in the root). With
// `changed`, every 100th file is renamed, moved, new, deleted or newer in
// turn.
std::string Answer(int files, int per_folder, bool changed) {
  VeskRetGetDirTree2 answer;
  answer.mutable_cmdhead()->set_cmdtype(CMD_GetDirTree2);
  answer.mutable_status()->set_status(VESK2_SUCCESS);
  // The root is id 1, is its own parent and has an empty name.
  AddFile(&answer, 1, 1, "", true);
  // Folders round up: 10,000 files in folders of 100 give 100 folders, and 101 files would give 2.
  // per_folder 0 gives none and leaves every file in the root.
  const int folders = per_folder > 0 ? (files + per_folder - 1) / per_folder : 0;
  const int64_t first_folder = 10;
  for (int d = 0; d < folders; ++d)
    AddFile(&answer, first_folder + d, 1, "d" + std::to_string(d), true);
  // Folder ids start at 10 and file ids at 1,000,000, so the two ranges stay apart for every shape
  // used here.
  const int64_t first_file = 1000000;
  for (int i = 0; i < files; ++i) {
    const int64_t folder = folders > 0 ? first_folder + i / per_folder : 1;
    std::string name = "f" + std::to_string(i);
    int64_t parent = folder;
    int32_t version = 1;
    // Changes follow i in steps of 100: 0 renamed, 100 moved, 200 new, 300 deleted, 400 newer,
    // then 500 renamed again, about 1% of the files.
    if (changed && i % 100 == 0) {
      switch ((i / 100) % 5) {
        case 0:
          name += "-renamed";
          break;
        case 1:
          // Moves the file to the next folder, wrapping from the last to the first. With one
          // folder or none the parent becomes the root, so in the flat shape a "moved" file only
          // changes its name.
          parent = folders > 1 ? first_folder + (folder - first_folder + 1) % folders : 1;
          name += "-moved";
          break;
        case 2:
          // The new file's id, first_file + files + i, lies above every original file id. The
          // original file is still added below.
          AddFile(&answer, first_file + files + i, folder, name + "-new", false);
          break;
        case 3:
          // Skipping AddFile leaves this file out of the changed answer.
          continue;  // deleted
        case 4:
          version = 2;
          break;
      }
    }
    AddFile(&answer, first_file + i, parent, name, false, version);
  }
  return answer.SerializeAsString();
}

struct Shape {
  int files;
  int per_folder;
};
Shape ShapeOf(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
}

// The volume holds the files plus 2% and 1024 more, e.g. 10,000 + 200 + 1024 = 11,224 for the
// first shape. A volume that fails aborts the whole process.
std::unique_ptr<TreeVolume> NewVolume(int files) {
  auto v = std::make_unique<TreeVolume>(7, static_cast<uint32_t>(files + files / 50 + 1024));
  if (!v->ok()) std::abort();
  DriveContext* context = GetDriveContext(v->drive());
  for (auto& f : context->special_folders) f.store(kNoSpecialFolder);
  context->GroupID.store(1);
  return v;
}

// Records, build and merge of one parsed answer.
void Merge(TreeVolume& v, const VeskRetGetDirTree2& answer) {
  // Turns files1 into records, builds the received tree from them and merges it into the drive's
  // local tree. Any failure aborts, and the changed count is not used.
  std::vector<RecvTreeRecord> records;
  MakeRecvTreeRecords(answer.files1(), &records, nullptr);
  RecvTree tree;
  if (BuildRecvDirTree(std::move(records), &tree) != kVeskOk || tree.root == nullptr) std::abort();
  int changed = 0;
  if (UpdateLocalDirTreeMain2(GetDriveContext(v.drive()), &tree, &changed) != kVeskOk) {
    std::abort();
  }
}

// The message is allocated on the caller's arena and lives until that arena is destroyed.
VeskRetGetDirTree2* Parse(google::protobuf::Arena* arena, const std::string& bytes) {
  auto* answer = google::protobuf::Arena::Create<VeskRetGetDirTree2>(arena);
  if (ParseMessage(bytes.data(), bytes.size(), answer) != kVeskOk) std::abort();
  return answer;
}

void BM_Parse(benchmark::State& state) {
  const Shape s = ShapeOf(state);
  const std::string bytes = Answer(s.files, s.per_folder, false);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    // With a fresh arena each iteration, the timed work includes freeing the parsed message.
    benchmark::DoNotOptimize(Parse(&arena, bytes));
  }
  state.SetItemsProcessed(state.iterations() * s.files);
}

// Alternates the changed and the plain answer, so that every merge meets
// 1% of changes.
void BM_RefreshMerge(benchmark::State& state) {
  SetMergeEffects(&QuietMergeEffects());
  const Shape s = ShapeOf(state);
  auto v = NewVolume(s.files);
  google::protobuf::Arena arena;
  const VeskRetGetDirTree2* plain = Parse(&arena, Answer(s.files, s.per_folder, false));
  const VeskRetGetDirTree2* changed = Parse(&arena, Answer(s.files, s.per_folder, true));
  // An untimed first merge brings the empty volume to the plain tree. flip starts true, so the
  // timed merges apply the changed answer, then the plain one, and so on.
  Merge(*v, *plain);
  bool flip = true;
  for (auto _ : state) {
    Merge(*v, flip ? *changed : *plain);
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * s.files);
  SetMergeEffects(nullptr);
}

void BM_FirstMerge(benchmark::State& state) {
  SetMergeEffects(&QuietMergeEffects());
  const Shape s = ShapeOf(state);
  google::protobuf::Arena arena;
  const VeskRetGetDirTree2* plain = Parse(&arena, Answer(s.files, s.per_folder, false));
  for (auto _ : state) {
    // Volume creation, and its destruction at the closing brace, are outside the timing; only the
    // merge is timed.
    state.PauseTiming();
    {
      auto v = NewVolume(s.files);
      state.ResumeTiming();
      Merge(*v, *plain);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  SetMergeEffects(nullptr);
}

// Creates the same folders and files with the same ids (10 + d and 1,000,000 + i) as the answer,
// for comparison with the first merge.
void BM_ContainerCreatesAlone(benchmark::State& state) {
  const Shape s = ShapeOf(state);
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto v = NewVolume(s.files);
      state.ResumeTiming();
      std::vector<Mcb*> folders;
      const int count = s.per_folder > 0 ? (s.files + s.per_folder - 1) / s.per_folder : 0;
      for (int d = 0; d < count; ++d) {
        const std::string n = "d" + std::to_string(d);
        folders.push_back(
            v->Create(v->root(), std::u16string(n.begin(), n.end()), true, 0, 10 + d));
      }
      for (int i = 0; i < s.files; ++i) {
        const std::string n = "f" + std::to_string(i);
        // File i goes to folder i / per_folder, the same folder the answer gives it.
        Mcb* parent = count > 0 ? folders[i / s.per_folder] : v->root();
        if (v->Create(parent, std::u16string(n.begin(), n.end()), false, 0, 1000000 + i) ==
            nullptr) {
          std::abort();
        }
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({10000, 100})->Args({100000, 100})->Args({50000, 0})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Parse)->Apply(Shapes);
BENCHMARK(BM_RefreshMerge)->Apply(Shapes);
// One iteration each, because every iteration builds a whole new volume.
BENCHMARK(BM_FirstMerge)->Apply(Shapes)->Iterations(1);
BENCHMARK(BM_ContainerCreatesAlone)->Apply(Shapes)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
