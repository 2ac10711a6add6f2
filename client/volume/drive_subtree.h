// Deleting a subtree through the mounted drive, so that the driver's own
// delete handling (and its notices) applies to every item.
#ifndef VESK_CLIENT_VOLUME_DRIVE_SUBTREE_H_
#define VESK_CLIENT_VOLUME_DRIVE_SUBTREE_H_

#include <cstdint>
#include <string_view>

#include "client/volume/mcb.h"
#include "util/result_code.h"

namespace vesk::client {

// The file-system calls the delete makes on drive paths ("X:\a\b").
class DriveItemRemover {
 public:
  virtual ~DriveItemRemover() = default;
  virtual bool RemoveDirectory(std::u16string_view path) = 0;
  virtual bool DeleteFile(std::u16string_view path) = 0;
  // Clears a file's read-only and other attributes before its delete.
  virtual void SetNormalAttributes(std::u16string_view path) = 0;
};

// The remover in force; none until the drive installs one (the caller keeps
// ownership and clears it before destroying it).
void SetDriveItemRemover(DriveItemRemover* remover);

// Deletes every item below `node`, children first, then `node`, through the
// remover. Each item's sync flags get 0x1 and 0x8 first (the driver then
// queues no server delete for it) and lose them again when its delete
// fails. Each node is held while it is handled. Paths run from the node
// whose inode is `stop`. kVeskOk, or kVeskError when any item remained (or
// no remover is installed).
[[nodiscard]] ResultCode DeleteSubtreeOnDrive(int32_t drive, int32_t container, uint32_t stop,
                                              Mcb* node);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_DRIVE_SUBTREE_H_
