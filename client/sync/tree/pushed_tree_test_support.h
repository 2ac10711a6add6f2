// A tree the GUI program pushes for a drive: its root and one file,
// "pushed" (id 9), for the tests of what a push meets on its way in.
#ifndef VESK_CLIENT_SYNC_TREE_PUSHED_TREE_TEST_SUPPORT_H_
#define VESK_CLIENT_SYNC_TREE_PUSHED_TREE_TEST_SUPPORT_H_

#include <cstdint>

#include "client/common/guid_text.h"
#include "core/records.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client::testing {

inline VeskCmdUpdateLocalDirTree PushOfOneFile(int32_t drive, int32_t group) {
  VeskCmdUpdateLocalDirTree push;
  push.mutable_cmdhead()->set_cmdtype(CMD_UpdateLocalDirTree);
  push.set_driveno(drive);
  push.set_groupid(group);
  Guid g{};
  VeskFile* root = push.add_files();
  root->set_id(1);
  root->set_parentid(1);
  root->set_fsflags(core::kAttributeDirectory);
  root->set_uuid(UuidToStr36(g));
  VeskFile* file = push.add_files();
  file->set_id(9);
  file->set_parentid(1);
  file->set_name("pushed");
  reinterpret_cast<uint8_t*>(&g)[0] = 10;
  file->set_uuid(UuidToStr36(g));
  return push;
}

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_SYNC_TREE_PUSHED_TREE_TEST_SUPPORT_H_
