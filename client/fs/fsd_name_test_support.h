// Requests of the namespace and data handlers as the driver sends them, for
// the tests of those handlers: each builder fills one request and answers
// the reply.
#ifndef VESK_CLIENT_FS_FSD_NAME_TEST_SUPPORT_H_
#define VESK_CLIENT_FS_FSD_NAME_TEST_SUPPORT_H_

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/fs/fsd_call.h"
#include "client/fs/fsd_test_support.h"
#include "client/volume/mcb_lookup.h"

namespace vesk::client::testing {

using Reply = LoopbackDriverChannel::InjectedReply;

// Reads the status word the handler wrote at kFsdReplyStatusOffset; tests compare it with
// kNtSuccess or with the failure they expect.
inline uint32_t StatusOf(const Reply& r) { return At<uint32_t>(r.reply, kFsdReplyStatusOffset); }

// The name goes in as raw UTF-16 units, two bytes each, and the request grows when the name runs
// past its end, so a builder sizes only its fixed header: a 5-unit name at 32 turns a 32-byte
// request into 42 bytes.
inline void PutName(std::vector<uint8_t>& request, size_t offset, std::u16string_view name) {
  if (request.size() < offset + 2 * name.size()) request.resize(offset + 2 * name.size());
  std::memcpy(&request[offset], name.data(), 2 * name.size());
}

// `units` counts UTF-16 units, not bytes; the copy reads 2 * units bytes from `offset`.
inline std::u16string NameAt(const std::vector<uint8_t>& reply, size_t offset, size_t units) {
  std::u16string name(units, u'\0');
  std::memcpy(name.data(), &reply[offset], 2 * units);
  return name;
}

class FsdNameFixture : public FsdFixture {
 protected:
  // Requests go through the loopback driver's one receive thread, or, with
  // `direct_`, straight into the callback on the calling thread, as the
  // channel's worker threads call it.
  Reply Issue(uint32_t code, const std::vector<uint8_t>& request, size_t capacity = 1024) {
    if (!direct_) return Send(code, request, capacity);
    // Fills the reply and reply_size with the same values Send hands to Inject, so a byte or size
    // the handler leaves unwritten looks the same on both paths.
    Reply r;
    r.reply.assign(capacity, kReplyFill);
    r.reply_size = 0xEEEEEEEE;
    r.callback_result = dispatcher_->Callback()(code, request.data(), request.size(),
                                                r.reply.data(), r.reply.size(), &r.reply_size);
    r.delivered = true;
    return r;
  }
  bool direct_ = false;

  uint32_t Root() const { return core::kRootInode; }

  // Directory inode at 24, name byte length at 28, name from 32. A negative byte_length means
  // twice the name's units (u"ab" gives 4); a test passes its own to send a length that disagrees
  // with the name.
  Reply Find(uint32_t dir, std::u16string_view name, int32_t byte_length = -1) {
    auto request = Request(32);
    Set<uint32_t>(request, 24, dir);
    Set<uint32_t>(request, 28, byte_length < 0 ? 2 * name.size() : byte_length);
    PutName(request, 32, name);
    return Issue(kFsdFindEntry, request);
  }
  Reply Create(uint32_t parent, std::u16string_view name, bool directory = false,
               uint32_t process = 0, int32_t byte_length = -1) {
    // Process at 24, parent at 28, a kind word at 32 (2 for a directory, 1 for a file), an
    // attribute byte at 36, name byte length at 40, name from 44.
    auto request = Request(44);
    Set<uint32_t>(request, 24, process);
    Set<uint32_t>(request, 28, parent);
    Set<uint32_t>(request, 32, directory ? 2 : 1);
    Set<uint8_t>(request, 36, directory ? 0x10 : 0x20);
    Set<uint32_t>(request, 40, byte_length < 0 ? 2 * name.size() : byte_length);
    PutName(request, 44, name);
    return Issue(kFsdCreateInode, request);
  }
  // The new inode's number, 0 when the create failed.
  uint32_t Made(uint32_t parent, std::u16string_view name, bool directory = false) {
    Reply r = Create(parent, name, directory);
    return StatusOf(r) == kNtSuccess ? At<uint32_t>(r.reply, 24) : 0;
  }
  Reply List(uint32_t dir, uint32_t cursor) {
    // Directory at 24, cursor at 32, and byte 36 set to 1; cursor 0 asks for the first entry.
    auto request = Request(44);
    Set<uint32_t>(request, 24, dir);
    Set<uint32_t>(request, 32, cursor);
    Set<uint8_t>(request, 36, 1);
    return Issue(kFsdGetDirEntry, request);
  }
  // Every name a listing gives, "." and ".." included.
  std::vector<std::u16string> ListAll(uint32_t dir) {
    std::vector<std::u16string> names;
    uint32_t cursor = 0;
    // The cap of 100000 steps ends a listing whose cursor never reaches the end, so the test fails
    // instead of hanging.
    for (int i = 0; i < 100000; ++i) {
      Reply r = List(dir, cursor);
      // Any failing status ends the listing, and only kNtNoSuchFile passes as its end.
      if (StatusOf(r) != kNtSuccess) {
        EXPECT_EQ(StatusOf(r), kNtNoSuchFile);
        break;
      }
      // The reply gives the name's unit count in byte 30, the name from 32, and at 568 the cursor
      // the next List passes back.
      names.push_back(NameAt(r.reply, 32, r.reply[30]));
      cursor = At<uint32_t>(r.reply, 568);
    }
    return names;
  }
  Reply Rename(uint32_t inode, uint32_t source, uint32_t destination, std::u16string_view name,
               uint8_t replace = 0, uint32_t process = 0, int32_t byte_length = -1) {
    // Process 24, renamed inode 28, source directory 32, destination directory 36, replace byte
    // 40, name byte length 44, name from 48.
    auto request = Request(48);
    Set<uint32_t>(request, 24, process);
    Set<uint32_t>(request, 28, inode);
    Set<uint32_t>(request, 32, source);
    Set<uint32_t>(request, 36, destination);
    Set<uint8_t>(request, 40, replace);
    Set<uint32_t>(request, 44, byte_length < 0 ? 2 * name.size() : byte_length);
    PutName(request, 48, name);
    return Issue(kFsdRename, request);
  }
  Reply Delete(uint32_t inode, uint32_t parent, uint32_t process = 0) {
    // Inode at 24, parent at 28, process at 36; bytes 32 to 35 stay zero.
    auto request = Request(40);
    Set<uint32_t>(request, 24, inode);
    Set<uint32_t>(request, 28, parent);
    Set<uint32_t>(request, 36, process);
    return Issue(kFsdDelete, request);
  }
  Reply Write(uint32_t inode, uint64_t offset, const std::vector<uint8_t>& data) {
    // A 52-byte header then the data: inode at 32, offset at 40, length at 48.
    auto request = Request(52 + data.size());
    Set<uint32_t>(request, 32, inode);
    Set<uint64_t>(request, 40, offset);
    Set<uint32_t>(request, 48, static_cast<uint32_t>(data.size()));
    // An empty write sends the bare header; the check keeps &request[52] from indexing past the
    // vector's end.
    if (!data.empty()) std::memcpy(&request[52], data.data(), data.size());
    return Issue(kFsdWriteInode, request);
  }
  Reply Read(uint32_t inode, uint64_t offset, uint32_t length, size_t capacity = 0) {
    // Inode at 24, length at 28, offset at 32, in a 41-byte request.
    auto request = Request(41);
    Set<uint32_t>(request, 24, inode);
    Set<uint32_t>(request, 28, length);
    Set<uint64_t>(request, 32, offset);
    // Capacity 0 means the larger of the length and 24 bytes: Read(n, 0, 10) gets a 24-byte
    // buffer, Read(n, 0, 4096) one of 4096.
    return Issue(kFsdReadInode, request, capacity == 0 ? std::max<size_t>(length, 24) : capacity);
  }
  Reply Resize(uint32_t inode, bool set_allocation, uint64_t allocation, bool set_size,
               uint64_t size) {
    // The flag bytes at 28 and 29 choose whether the allocation at 32 and the size at 40 take
    // effect.
    auto request = Request(48);
    Set<uint32_t>(request, 24, inode);
    Set<uint8_t>(request, 28, set_allocation ? 1 : 0);
    Set<uint8_t>(request, 29, set_size ? 1 : 0);
    Set<uint64_t>(request, 32, allocation);
    Set<uint64_t>(request, 40, size);
    return Issue(kFsdResizeInode, request);
  }
  Mcb* NodeOf(uint32_t inode) { return McbOfInode(kDrive, 0, inode); }
  // The inode is in use in the main container.
  bool Exists(uint32_t inode) {
    core::InodeRecord* r = nullptr;
    // Each successful load is undone at once, so the check leaves the inode's load count as it
    // found it.
    if (veskLoadInode(kDrive, 0, inode, &r) != kVeskOk) return false;
    EXPECT_EQ(veskUnloadInode(kDrive, 0, inode), kVeskOk);
    return true;
  }
  // A delete leaves its inode, unnamed, to the driver's FREE_INODE: true
  // when the inode is still there and FREE_INODE then frees it.
  bool FreedByFreeInode(uint32_t inode) {
    if (!Exists(inode)) return false;
    auto request = Request(32);
    // The inode goes at 28 of a 32-byte request. The result is true only when the reply succeeds
    // and the inode no longer loads afterwards.
    Set<uint32_t>(request, 28, inode);
    return StatusOf(Issue(kFsdFreeInode, request)) == kNtSuccess && !Exists(inode);
  }
};

}  // namespace vesk::client::testing

#endif  // VESK_CLIENT_FS_FSD_NAME_TEST_SUPPORT_H_
