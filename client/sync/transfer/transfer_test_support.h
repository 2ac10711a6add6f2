// A volume for the transfer tests: a master file and its diff inode made to
// order, the peer messages the client sends recorded (and answered), and
// helpers to mark blocks present or dirty.
#ifndef VESK_CLIENT_SYNC_TRANSFER_TEST_SUPPORT_H_
#define VESK_CLIENT_SYNC_TRANSFER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/channel/gui_channels.h"
#include "client/common/sync_flags.h"
#include "client/sync/diff/diff_chain.h"
#include "client/sync/diff/diff_test_support.h"
#include "client/sync/transfer/ad_chain.h"
#include "client/sync/transfer/peer_messages.h"
#include "client/sync/transfer/post_data_write.h"
#include "client/sync/transfer/transfers.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client::testing {

// One message the client sent to the GUI program.
struct SentPeerMessage {
  int channel = 0;
  int32_t code = 0;
  std::string bytes;
  template <typename M>
  M As() const {
    M m;
    EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), &m), kVeskOk);
    return m;
  }
};

// Records every peer message; answers success, or fails sends while told.
class PeerRecorder {
 public:
  PeerRecorder() {
    SetPeerSender([this](int channel, const void* data, size_t length, std::string* reply) {
      return Send(channel, data, length, reply);
    });
  }
  ~PeerRecorder() { SetPeerSender(nullptr); }

  [[nodiscard]] ResultCode Send(int channel, const void* data, size_t length, std::string* reply) {
    SentPeerMessage m;
    m.channel = channel;
    m.bytes.assign(static_cast<const char*>(data), length);
    VeskCmdCommon common;
    m.code = ParseMessage(data, length, &common) == kVeskOk ? common.cmdhead().cmdtype() : -1;
    std::function<void()> hang;
    bool fail = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      sent_.push_back(m);
      fail = fail_sends_;
      hang = hang_;
    }
    arrived_.notify_all();
    if (hang) hang();
    if (fail) return kVeskError;
    *reply = MakeReply(m.code, VESK2_SUCCESS, common.cmdhead().fileid());
    return kVeskOk;
  }

  std::vector<SentPeerMessage> Sent(int32_t code = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<SentPeerMessage> out;
    for (const SentPeerMessage& m : sent_) {
      if (code == 0 || m.code == code) out.push_back(m);
    }
    return out;
  }
  bool WaitFor(int32_t code, size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, limit, [&] {
      size_t n = 0;
      for (const SentPeerMessage& m : sent_) n += m.code == code ? 1 : 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    sent_.clear();
  }
  void FailSends(bool fail) {
    std::lock_guard<std::mutex> guard(lock_);
    fail_sends_ = fail;
  }
  // Runs `hang` inside every send (a GUI program that does not answer).
  void HangSends(std::function<void()> hang) {
    std::lock_guard<std::mutex> guard(lock_);
    hang_ = std::move(hang);
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<SentPeerMessage> sent_;
  bool fail_sends_ = false;
  std::function<void()> hang_;
};

// A master in container 0 and its diff inode in container 1.
struct FilePair {
  Mcb* master = nullptr;
  Mcb* diff = nullptr;
  core::InodeRecord* m() const { return master->record; }
  core::InodeRecord* d() const { return diff->record; }
};

class TransferVolume {
 public:
  TransferVolume() : volume_(&server_) {
    volume_.context()->quota_mib = 1000;
    SetDiskFullFlag(false);
  }
  ~TransferVolume() { SetDiskFullFlag(false); }

  bool ok() const { return volume_.ok(); }
  QueueVolume& volume() { return volume_; }
  ScriptedServer& server() { return server_; }
  int32_t drive() const { return volume_.drive(); }
  uint32_t slot() const { return static_cast<uint32_t>(volume_.drive()); }

  // A master of `size` bytes (no data of its own) with server id
  // `file_id`, and its diff inode of `diff_size` bytes with server id
  // `file_id` + 1 (received: counter 0, known to the server).
  FilePair MakePair(const std::u16string& name, uint64_t size, uint64_t diff_size, uint64_t file_id,
                    Mcb* parent = nullptr) {
    FilePair p;
    p.master =
        volume_.Create(parent != nullptr ? parent : volume_.root(), name, false, file_id, size);
    EXPECT_NE(p.master, nullptr);
    if (p.master == nullptr) return p;
    p.diff = volume_.Create(volume_.DiffFolder(), name + u".d", false, file_id + 1, diff_size,
                            kDiffContainer);
    EXPECT_NE(p.diff, nullptr);
    if (p.diff == nullptr) return p;
    core::InodeRecord* d = p.diff->record;
    d->master_inode = p.master->inode_number;
    std::memcpy(d->master_guid, p.master->record->guid, sizeof(d->master_guid));
    d->diff_type = kDiffFull;
    d->fill_position = 0;
    d->sync_flags &= ~kSyncNotOnServer;
    p.master->record->diff_inode = p.diff->inode_number;
    return p;
  }

  // Gives block `block` of `record` (container) a data block holding
  // `fill`; with `dirty` the entry is marked dirty too.
  void Present(int32_t container, const core::InodeRecord& record, uint32_t block,
               uint8_t fill = 0x5A, bool dirty = false) {
    const AdStep step = FindAdEntryOfBlock(drive(), container, record, block);
    ASSERT_NE(step.entry, 0u);
    const uint32_t c = static_cast<uint32_t>(container);
    ASSERT_EQ(veskAllocateFileDataBlock(slot(), c, step.entry, 1), kVeskOk);
    std::vector<uint8_t> bytes(kTransferBlockSize, fill);
    ASSERT_EQ(
        veskWriteDataWithFileAd(slot(), c, step.entry, bytes.data(),
                                static_cast<uint32_t>(bytes.size()), 1, VolumeCipher(drive())),
        kVeskOk);
    if (dirty) {
      ASSERT_EQ(veskChangeFileAdBlkFlags(slot(), c, step.entry, core::kAdDirty, 0), kVeskOk);
    }
  }
  uint16_t Flags(int32_t container, const core::InodeRecord& record, uint32_t block) {
    return FindAdEntryOfBlock(drive(), container, record, block).at.flags;
  }

 private:
  ScriptedServer server_;
  QueueVolume volume_;
};

inline std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return out;
}

// A drive's Diff folder as a stopped client left it: one download half
// done, and beside it a complete one, one marked for deletion and one whose
// master is another file now.
struct LeftDownloads {
  FilePair half;
  FilePair others[3];
};

inline LeftDownloads LeaveDownloads(TransferVolume& volume) {
  LeftDownloads left;
  left.half = volume.MakePair(u"half.bin", 3 * kTransferBlockSize, 3 * kTransferBlockSize, 40000);
  volume.Present(kDiffContainer, *left.half.d(), 1);
  for (int i = 0; i < 3; ++i) {
    std::u16string name = u"other0.bin";
    name[5] = static_cast<char16_t>(u'0' + i);
    left.others[i] = volume.MakePair(name, kTransferBlockSize, kTransferBlockSize,
                                     static_cast<uint64_t>(40100 + i * 10));
  }
  left.others[0].d()->sync_flags |= kSyncDataComplete;
  left.others[1].d()->sync_flags |= kSyncMarkedForDeletion;
  left.others[2].m()->guid[0] ^= 1;
  return left;
}

// The requests for `p`'s missing runs: blocks 0 and 2, never block 1.
inline void ExpectAskedForTheMissingBlocksOnly(PeerRecorder& peers, const FilePair& p) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const SentPeerMessage& m : peers.Sent(CMD_PeerGetFile)) {
    const auto get = m.As<VeskCmdPeerGetFile>();
    EXPECT_EQ(get.cmdhead().fileid(), static_cast<int64_t>(p.d()->file_id));
    ranges.emplace_back(get.offset(), get.len());
  }
  const int64_t b = static_cast<int64_t>(kTransferBlockSize);
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, b}, {2 * b, b}}));
}

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_SYNC_TRANSFER_TEST_SUPPORT_H_
