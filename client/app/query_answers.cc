/*
 * Answers one overlay query for a full drive path. The path's first letter picks the drive, the
 * node is found in the drive's main container under a pass of the drive's gate and its tree lock,
 * and the query's kind picks which single bit of that node is reported. Every failure along the
 * way answers 0.
 */
#include "client/app/query_answers.h"

#include <mutex>

#include "client/common/sync_flag_access.h"
#include "client/common/sync_flags.h"
#include "client/fs/access_rules.h"
#include "client/volume/drive_index.h"
#include "client/volume/mcb.h"
#include "client/volume/mcb_lookup.h"
#include "client/volume/mcb_tree.h"
#include "client/volume/volume_table.h"
#include "platform/shell_channels.h"

namespace vesk::client {
namespace {

// Maps the letter case-blind to 0..25, so "f:\x" and "F:\x" both give 5; an empty path, a digit or
// any other first character gives kNoDrive.
int32_t DriveOfPath(std::u16string_view path) {
  if (path.empty()) return kNoDrive;
  char16_t letter = path[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return kNoDrive;
  return letter - u'A';
}

int32_t AnswerForNode(int32_t drive, Mcb* node, int64_t kind) {
  // Folders answer 0 for the upload, posted-data and not-local kinds; the data and access kinds do
  // not look at this.
  const bool file = (node->record->attributes & core::kAttributeDirectory) == 0;
  const uint16_t state = node->state_flags.load();
  switch (kind) {
    case platform::kOverlayKindDataIncomplete:
      return IsInodeDataIncomplete(drive, node->record, node, false,
                                   IsDeferredFetchInode(drive, node->inode_number) != 0) != 0;
    case platform::kOverlayKindAccessClass1:
      return (GetInodeAccessClass(drive, node) & kAccessClassAttributesOnly) != 0;
    case platform::kOverlayKindAccessClass2:
      return (GetInodeAccessClass(drive, node) & kAccessClassNoDelete) != 0;
    case platform::kOverlayKindNodeFlag1:
      return file && (state & kMcbUploading) != 0;
    case platform::kOverlayKindNodeFlag800:
      return file && (state & kMcbWritingPostedData) != 0;
    case platform::kOverlayKindNotLocal:
      return file && (LoadSyncFlags(node->record) & kSyncDataComplete) == 0;
    default:  // kOverlayKindNever and unknown kinds
      return 0;
  }
}

}  // namespace

int32_t AnswerPathQuery(std::u16string_view path, int64_t kind) {
  const int32_t drive = DriveOfPath(path);
  DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return 0;
  GatePass pass(context->gate);
  std::recursive_mutex* tree = TreeLock(drive, kMainContainer);
  // Not admitted by the gate, or no tree lock for the drive, answers 0; the pass ends with its
  // scope on every return.
  if (!pass.admitted() || tree == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> hold(*tree);
  Mcb* node = FindMcbByDrivePath(drive, kMainContainer, path);
  // A node detached from the tree answers 0, as a path without a node does.
  if (node == nullptr || node->detached()) return 0;
  return AnswerForNode(drive, node, kind);
}

}  // namespace vesk::client
