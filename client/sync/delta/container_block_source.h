// The delta engine's file interfaces over inodes of the storage kernel: a
// file inode of a container read as a BlockSource, or written as a
// BlockSink, through VeskCore's exports with the volume's cipher handle
// (reads decipher, writes encipher).
//
// Neither takes a lock of its own: VeskCore takes the container's lock per
// call, and the caller keeps the inodes from being deleted or rewritten
// meanwhile (the client holds their tree-node spin locks).
#ifndef VESK_CLIENT_SYNC_DELTA_CONTAINER_BLOCK_SOURCE_H_
#define VESK_CLIENT_SYNC_DELTA_CONTAINER_BLOCK_SOURCE_H_

#include <cstdint>

#include "client/common/flag_word.h"
#include "client/sync/delta/block_source.h"
#include "core/records.h"
#include "util/result_code.h"
#include "util/vesk_util.h"

namespace vesk::delta {

// One file inode of an open volume.
struct ContainerFile {
  uint32_t slot;
  uint32_t container;  // 0 master, 1 diff
  uint32_t inode;
};

using client::kFlagDataToSend;

// Reads a file inode. The inode stays loaded (its load count raised) for the
// life of the object; status() says whether it loaded, and a source whose
// status is not kVeskOk has size 0 and fails every read.
class ContainerBlockSource final : public BlockSource {
 public:
  ContainerBlockSource(const ContainerFile& file, CipherHandle* handle);
  ~ContainerBlockSource() override;
  ContainerBlockSource(const ContainerBlockSource&) = delete;
  ContainerBlockSource& operator=(const ContainerBlockSource&) = delete;

  [[nodiscard]] ResultCode status() const { return status_; }
  const ContainerFile& file() const { return file_; }

  uint64_t Size() const override;
  [[nodiscard]] ResultCode Read(uint64_t offset, void* buffer, size_t length,
                                size_t* bytes_read) override;
  // The inode's address count when the volume's file block is the engine's
  // block, else the blocks its size needs.
  uint64_t BlockCount() const override;
  // Against another inode of the same volume, answered from the address
  // chains: a block of a master whose data lives in its linked diff inode is
  // that diff inode's block, and otherwise the two stored blocks are
  // compared. A compare that fails counts as "different", which only costs
  // the rolling search. Against anything else the bytes are read.
  [[nodiscard]] ResultCode SameBlockAs(BlockSource& base, uint64_t block, bool* same) override;

 private:
  // The address entry of file block `block`, or 0.
  uint32_t EntryOf(uint64_t block) const;

  ContainerFile file_;
  CipherHandle* handle_;
  core::InodeRecord* record_ = nullptr;  // mapped; valid while loaded
  bool chain_blocks_ = false;            // file block size == kDeltaBlockSize
  ResultCode status_ = kVeskError;
};

// Writes a file inode that starts empty. Writes mark the blocks dirty when
// asked; Finish sets the inode's size (dropping chain blocks past it, zero-
// extending up to it) and, when asked, kFlagDataToSend. A sink that is
// not finished is incomplete: Discard sets its size back to 0 so that the
// owner, which deletes inodes of size 0, never takes it for a whole file.
class ContainerBlockSink final : public BlockSink {
 public:
  struct Options {
    bool mark_dirty = false;
    bool mark_has_data_to_send = false;
  };

  ContainerBlockSink(const ContainerFile& file, CipherHandle* handle, const Options& options);
  ~ContainerBlockSink() override;
  ContainerBlockSink(const ContainerBlockSink&) = delete;
  ContainerBlockSink& operator=(const ContainerBlockSink&) = delete;

  [[nodiscard]] ResultCode status() const { return status_; }

  [[nodiscard]] ResultCode Write(uint64_t offset, const void* data, size_t length) override;
  [[nodiscard]] ResultCode Finish(uint64_t size) override;
  [[nodiscard]] ResultCode Discard();

 private:
  [[nodiscard]] ResultCode SaveSize(uint64_t size, bool mark);

  ContainerFile file_;
  CipherHandle* handle_;
  Options options_;
  core::InodeRecord* record_ = nullptr;
  uint32_t file_block_size_ = 0;
  bool finished_ = false;
  ResultCode status_ = kVeskError;
};

}  // namespace vesk::delta

#endif  // VESK_CLIENT_SYNC_DELTA_CONTAINER_BLOCK_SOURCE_H_
