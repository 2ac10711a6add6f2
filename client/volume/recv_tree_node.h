// RecvTreeNode: one node of a directory tree received from the server. The
// merge of received trees builds and owns these trees; the namespace
// operations read the fields below.
#ifndef VESK_CLIENT_VOLUME_RECV_TREE_NODE_H_
#define VESK_CLIENT_VOLUME_RECV_TREE_NODE_H_

#include <cstdint>
#include <string>

#include "util/vesk_util.h"

namespace vesk::client {

struct Mcb;

struct RecvTreeNode {
  RecvTreeNode* parent = nullptr;
  RecvTreeNode* next_sibling = nullptr;
  RecvTreeNode* first_child = nullptr;
  Mcb* matched = nullptr;  // the local node found or made for this one
  Guid guid{};
  uint64_t file_id = 0;
  uint8_t attributes = 0;  // 0x10: a directory
  uint32_t server_flags = 0;
  uint64_t size = 0;
  uint64_t creation_time = 0;  // FILETIMEs
  uint64_t access_time = 0;
  uint64_t write_time = 0;
  uint64_t change_time = 0;
  uint32_t key_word = 0;
  int32_t version = 0;
  uint32_t base_version = 0;
  uint64_t diff_file_id = 0;
  std::u16string name;  // as received; checked before it enters a container
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_RECV_TREE_NODE_H_
