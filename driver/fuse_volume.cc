#define FUSE_USE_VERSION 312
#include "driver/fuse_volume.h"

#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "driver/drive_names.h"
#include "driver/fuse_connection.h"
#include "driver/fuse_mount.h"
#include "platform/debug_log.h"

namespace vesk::driver {
namespace {

constexpr double kCacheTimeout = 1.0;
// FILETIME of 1970-01-01 and its tick (100 ns).
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
// A read that finds the data still on its way, and a write answered
// "pending", are tried again this often, waiting longer each time.
constexpr int kRetries = 12;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLongestBackoff = std::chrono::milliseconds(500);

timespec TimeOfFileTime(uint64_t file_time) {
  timespec ts{};
  if (file_time <= kUnixEpochFileTime) return ts;
  const uint64_t ticks = file_time - kUnixEpochFileTime;
  ts.tv_sec = static_cast<time_t>(ticks / kTicksPerSecond);
  ts.tv_nsec = static_cast<long>((ticks % kTicksPerSecond) * 100);
  return ts;
}

uint64_t FileTimeOf(const timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return kUnixEpochFileTime + static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t FileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeOf(ts);
}

template <typename Step>
int WithBackoff(Step step) {
  auto wait = kFirstBackoff;
  for (int attempt = 0;; ++attempt) {
    const int e = step();
    if (e != EAGAIN) return e;
    if (attempt + 1 == kRetries) return EIO;
    std::this_thread::sleep_for(wait);
    wait =
        std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestBackoff));
  }
}

struct DirHandle {
  std::vector<DirItem> items;
  std::vector<std::string> names;  // UTF-8, parallel to items
};

}  // namespace

struct FuseVolume::Ops {
  static FuseVolume* Of(fuse_req_t req) { return static_cast<FuseVolume*>(fuse_req_userdata(req)); }
  static uint32_t Pid(fuse_req_t req) { return static_cast<uint32_t>(fuse_req_ctx(req)->pid); }

  // The volume keeps no owner, group or execute bit of its own: files are
  // never executable, folders always searchable, read-only items unwritable.
  static mode_t ModeOf(const InodeInfo& info) {
    mode_t mode = info.is_directory() ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if ((info.attributes & kAttrReadOnly) != 0) mode &= ~mode_t{0222};
    return mode;
  }

  static void FillAttr(const FuseVolume* v, const InodeInfo& info, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_ino = v->NodeIdOf(info.inode);
    st->st_mode = ModeOf(info);
    st->st_nlink = info.is_directory() ? 2 : 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = static_cast<off_t>(info.size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>((info.allocation + 511) / 512);
    st->st_atim = TimeOfFileTime(info.access_time);
    st->st_mtim = TimeOfFileTime(info.write_time);
    st->st_ctim = TimeOfFileTime(info.write_time);
  }

  // Attributes through a load and its unload.
  static int Stat(FuseVolume* v, uint32_t inode, InodeInfo* info) {
    if (int e = v->fsd_.LoadInode(inode, info)) return e;
    return v->fsd_.UnloadInode(inode, kCloseLookup);
  }

  static int ReplyEntryOf(fuse_req_t req, FuseVolume* v, uint32_t inode) {
    InodeInfo info;
    if (int e = Stat(v, inode, &info)) return e;
    fuse_entry_param entry{};
    entry.ino = v->NodeIdOf(inode);
    entry.attr_timeout = kCacheTimeout;
    entry.entry_timeout = kCacheTimeout;
    FillAttr(v, info, &entry.attr);
    ReplyEntry(req, v, entry);
    return 0;
  }

  // Counted before the answer: the kernel may forget the node as soon as it
  // has it.
  static void ReplyEntry(fuse_req_t req, FuseVolume* v, const fuse_entry_param& entry) {
    v->NoteLookups(entry.ino, 1);
    if (fuse_reply_entry(req, &entry) != 0) Forgotten(v, entry.ino, 1);
  }

  static void Forgotten(FuseVolume* v, uint64_t node_id, uint64_t count) {
    if (const uint32_t inode = v->NoteForgotten(node_id, count)) v->FreeInode(inode);
  }

  static void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    Forgotten(Of(req), ino, count);
    fuse_reply_none(req);
  }
  static void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    FuseVolume* v = Of(req);
    for (size_t i = 0; i < count; ++i) Forgotten(v, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  // The inode of `name` under `parent`, matched with its exact case.
  // ENOENT when there is none; `*variant` is set when only a case variant is
  // there.
  static int Find(FuseVolume* v, uint32_t parent, const std::u16string& name, uint32_t* inode,
                  bool* variant = nullptr) {
    std::u16string stored;
    if (int e = v->fsd_.FindEntry(parent, name, inode, &stored)) return e;
    if (variant != nullptr) *variant = false;
    if (*inode == kNoInode) return ENOENT;
    if (stored != name) {
      if (variant != nullptr) *variant = true;
      return ENOENT;
    }
    return 0;
  }

  // The parent inode and converted name of an operation; 0 or an errno.
  static int Resolve(FuseVolume* v, fuse_ino_t parent, const char* name, uint32_t* dir,
                     std::u16string* name16) {
    *dir = v->InodeOf(parent);
    if (*dir == 0) return ESTALE;
    return DriveNameFromUtf8(name, name16);
  }

  static void Init(void*, fuse_conn_info* conn) {
    conn->max_write = kMaxTransfer;
    conn->max_read = kMaxTransfer;
    conn->max_readahead = kMaxTransfer;
    // Cached writes would reach the volume without the writer's process id,
    // which its rules need.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Listings carry attributes; the kernel asks for them on the first
    // read of a listing and when lookups follow it.
    if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) conn->want |= FUSE_CAP_READDIRPLUS;
    if ((conn->capable & FUSE_CAP_READDIRPLUS_AUTO) != 0) conn->want |= FUSE_CAP_READDIRPLUS_AUTO;
  }

  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    FuseVolume* v = Of(req);
    uint32_t dir = 0, inode = 0;
    std::u16string name16;
    int e = Resolve(v, parent, name, &dir, &name16);
    if (e == EINVAL || e == EILSEQ) e = ENOENT;
    if (e == 0) e = Find(v, dir, name16, &inode);
    if (e == 0) e = ReplyEntryOf(req, v, inode);
    if (e != 0) fuse_reply_err(req, e);
  }

  static void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    InodeInfo info;
    int e = inode == 0 ? ESTALE : Stat(v, inode, &info);
    if (e != 0) {
      fuse_reply_err(req, e);
      return;
    }
    struct stat st;
    FillAttr(v, info, &st);
    fuse_reply_attr(req, &st, kCacheTimeout);
  }

  static void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                      fuse_file_info*) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    int e = inode == 0 ? ESTALE : 0;
    if (e == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) e = EPERM;
    if (e == 0 && (to_set & FUSE_SET_ATTR_SIZE) != 0) {
      e = WithBackoff([&] { return v->fsd_.Resize(inode, static_cast<uint64_t>(attr->st_size)); });
      v->ForgetSize(inode);
    }
    if (e == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
      const uint64_t now = FileTimeNow();
      uint64_t access = 0, write = 0;
      if ((to_set & FUSE_SET_ATTR_ATIME_NOW) != 0) {
        access = now;
      } else if ((to_set & FUSE_SET_ATTR_ATIME) != 0) {
        access = FileTimeOf(attr->st_atim);
      }
      if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) {
        write = now;
      } else if ((to_set & FUSE_SET_ATTR_MTIME) != 0) {
        write = FileTimeOf(attr->st_mtim);
      }
      e = v->fsd_.SetInodeTime(inode, 0, access, write);
    }
    InodeInfo info;
    if (e == 0) e = Stat(v, inode, &info);
    if (e == 0 && (to_set & FUSE_SET_ATTR_MODE) != 0) {
      uint8_t attributes = info.attributes & ~kAttrReadOnly;
      if ((attr->st_mode & 0200) == 0) attributes |= kAttrReadOnly;
      if (attributes != info.attributes) {
        e = v->fsd_.SetInodeMode(inode, attributes);
        if (e == 0) e = Stat(v, inode, &info);
      }
    }
    if (e != 0) {
      fuse_reply_err(req, e);
      return;
    }
    struct stat st;
    FillAttr(v, info, &st);
    fuse_reply_attr(req, &st, kCacheTimeout);
  }

  static uint32_t MaskOfFlags(int flags) {
    const int mode = flags & O_ACCMODE;
    uint32_t mask = 0;
    if (mode == O_RDONLY || mode == O_RDWR) mask |= kAccessRead;
    if (mode == O_WRONLY || mode == O_RDWR || (flags & O_TRUNC) != 0) mask |= kAccessWrite;
    return mask;
  }

  // The checks and the load of an open; the load is held until release.
  // An access check that lets an item in may count a use of this client's
  // server lock of it, which only a handle's close (kCloseHandle) or the
  // item's delete gives back: every path past a passed check ends in one of
  // them, and a refused check in neither.
  static int OpenInode(FuseVolume* v, uint32_t pid, fuse_ino_t node_id, uint32_t inode,
                       uint32_t mask, InodeInfo* info) {
    if (int e = v->fsd_.CheckProcessAccess(pid)) return e;
    if (int e = v->fsd_.LoadInode(inode, info)) return e;
    if (int e = v->fsd_.CheckInodeAccess(pid, inode, mask)) {
      (void)v->fsd_.UnloadInode(inode, kCloseLookup);
      return e;
    }
    if (int e = v->NoteOpened(node_id, inode)) {
      (void)v->fsd_.UnloadInode(inode, kCloseHandle);
      return e;  // held, or deleted since the lookup
    }
    return 0;
  }

  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    const uint64_t epoch = v->SizeEpoch();
    InodeInfo info;
    int e = inode == 0 ? ESTALE : OpenInode(v, Pid(req), ino, inode, MaskOfFlags(fi->flags), &info);
    if (e == 0 && info.is_directory()) {
      Release(nullptr, ino, fi, v);
      e = EISDIR;
    }
    // The kernel leaves the truncation of an open with O_TRUNC to us.
    const bool truncate = (fi->flags & O_TRUNC) != 0 && info.size != 0;
    if (e == 0 && truncate) {
      e = WithBackoff([&] { return v->fsd_.Resize(inode, 0); });
      if (e != 0) Release(nullptr, ino, fi, v);
    }
    if (e != 0) {
      fuse_reply_err(req, e);
      return;
    }
    // Pages cached by an earlier open stay when nothing about the file has
    // changed since; a change the client makes sends a notice that drops them.
    const bool unchanged = v->SameAsLastOpen(info);
    fi->keep_cache = unchanged && !truncate ? 1 : 0;
    v->RememberSize(inode, truncate ? 0 : info.size, epoch);
    if (fuse_reply_open(req, fi) != 0) Release(nullptr, ino, fi, v);
  }

  static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info*,
                      FuseVolume* known = nullptr) {
    FuseVolume* v = known != nullptr ? known : Of(req);
    const uint32_t inode = static_cast<uint32_t>(ino == FUSE_ROOT_ID ? kRootInode : ino);
    // A deleted item's load ended with its delete.
    if (v->InodeOf(ino) != 0) (void)v->fsd_.UnloadInode(inode, kCloseHandle);
    uint32_t dir = 0;
    if (v->NoteClosed(inode, &dir)) {
      // The last handle of a file deleted while open: its blocks go now.
      DeleteHidden(v, dir, inode);
    }
    if (req != nullptr) fuse_reply_err(req, 0);
  }
  static void ReleaseOp(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Release(req, ino, fi);
  }

  static void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    InodeInfo info;
    int e = inode == 0 ? ESTALE : OpenInode(v, Pid(req), ino, inode, kAccessRead, &info);
    // Only an open that succeeded has a load and a handle to end; a failed
    // one ended its own, and another handle of the item is not this one's.
    const bool opened = e == 0;
    auto handle = std::make_unique<DirHandle>();
    if (e == 0 && !info.is_directory()) e = ENOTDIR;
    // The listing is taken once, so that a walk sees one consistent state.
    if (e == 0) e = v->fsd_.ListDirectory(inode, &handle->items);
    std::vector<DirItem> hidden;
    std::erase_if(handle->items, [&](const DirItem& item) {
      if (!item.name.starts_with(kPendingDeletePrefix16)) return false;
      if (!item.is_directory) hidden.push_back(item);
      return true;
    });
    if (e == 0) DeleteLeftOvers(v, inode, hidden);
    for (size_t i = 0; e == 0 && i < handle->items.size(); ++i) {
      std::string name;
      if (!DriveNameToUtf8(handle->items[i].name, &name)) e = EIO;
      handle->names.push_back(std::move(name));
    }
    if (e != 0) {
      if (opened) Release(nullptr, ino, fi, v);
      fuse_reply_err(req, e);
      return;
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    fi->cache_readdir = 0;
    if (fuse_reply_open(req, fi) != 0) {
      delete reinterpret_cast<DirHandle*>(fi->fh);
      Release(nullptr, ino, fi, v);
    }
  }

  static void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    FuseVolume* v = Of(req);
    const auto* handle = reinterpret_cast<const DirHandle*>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    const size_t total = handle->items.size() + 2;
    for (size_t i = static_cast<size_t>(off); i < total; ++i) {
      struct stat st {};
      const char* name;
      if (i < 2) {
        name = i == 0 ? "." : "..";
        st.st_ino = ino;
        st.st_mode = S_IFDIR;
      } else {
        const DirItem& item = handle->items[i - 2];
        name = handle->names[i - 2].c_str();
        st.st_ino = v->NodeIdOf(item.inode);
        st.st_mode = item.is_directory ? S_IFDIR : S_IFREG;
      }
      const size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st,
                                            static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
  }

  // The listing with each item's attributes, so that `ls -l` needs no
  // lookup per item. An item whose attributes cannot be had (deleted since
  // the snapshot) is listed without them.
  static void Readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                          fuse_file_info* fi) {
    FuseVolume* v = Of(req);
    const auto* handle = reinterpret_cast<const DirHandle*>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    std::vector<uint64_t> counted;  // each listed node counts a lookup
    const size_t total = handle->items.size() + 2;
    for (size_t i = static_cast<size_t>(off); i < total; ++i) {
      fuse_entry_param entry{};
      const char* name;
      if (i < 2) {
        // No lookup is counted for "." and "..": their entry carries no node.
        name = i == 0 ? "." : "..";
        entry.attr.st_ino = ino;
        entry.attr.st_mode = S_IFDIR;
      } else {
        const DirItem& item = handle->items[i - 2];
        name = handle->names[i - 2].c_str();
        InodeInfo info;
        if (Stat(v, item.inode, &info) == 0 && info.is_directory() == item.is_directory) {
          entry.ino = v->NodeIdOf(item.inode);
          entry.attr_timeout = kCacheTimeout;
          entry.entry_timeout = kCacheTimeout;
          FillAttr(v, info, &entry.attr);
        } else {
          entry.attr.st_ino = v->NodeIdOf(item.inode);
          entry.attr.st_mode = item.is_directory ? S_IFDIR : S_IFREG;
        }
      }
      const size_t need = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &entry,
                                                 static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
      if (entry.ino != 0) counted.push_back(entry.ino);
    }
    for (uint64_t node : counted) v->NoteLookups(node, 1);
    if (fuse_reply_buf(req, buf.data(), used) != 0) {
      for (uint64_t node : counted) Forgotten(v, node, 1);
    }
  }

  static void Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    Release(req, ino, fi);
  }

  // Makes a file or folder and answers with its entry; the close of the
  // made item queues its create.
  static int MakeItem(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory,
                      fuse_file_info* open_fi) {
    FuseVolume* v = Of(req);
    uint32_t dir = 0, inode = 0;
    std::u16string name16;
    if (int e = Resolve(v, parent, name, &dir, &name16)) return e;
    const uint32_t pid = Pid(req);
    if (int e = v->fsd_.CheckProcessAccess(pid)) return e;
    bool variant = false;
    int e = Find(v, dir, name16, &inode, &variant);
    if (e == 0 || variant) return EEXIST;
    if (e != ENOENT) return e;
    const uint8_t attributes = directory ? kAttrDirectory : kAttrArchive;
    if (int e2 = v->fsd_.CreateInode(pid, dir, directory, attributes, name16, &inode)) return e2;
    InodeInfo info;
    if (int e2 = v->fsd_.LoadInode(inode, &info)) return e2;
    fuse_entry_param entry{};
    entry.ino = v->NodeIdOf(inode);
    entry.attr_timeout = kCacheTimeout;
    entry.entry_timeout = kCacheTimeout;
    FillAttr(v, info, &entry.attr);
    if (open_fi == nullptr) {
      (void)v->fsd_.UnloadInode(inode, kCloseHandle);
      ReplyEntry(req, v, entry);
      return 0;
    }
    if (int e2 = v->NoteOpened(entry.ino, inode)) {
      (void)v->fsd_.UnloadInode(inode, kCloseHandle);
      return e2;
    }
    open_fi->keep_cache = 0;
    v->NoteLookups(entry.ino, 1);
    if (fuse_reply_create(req, &entry, open_fi) != 0) {
      Release(nullptr, entry.ino, open_fi, v);
      Forgotten(v, entry.ino, 1);
    }
    return 0;
  }

  static void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    if (int e = MakeItem(req, parent, name, true, nullptr)) fuse_reply_err(req, e);
  }
  static void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    if (int e = MakeItem(req, parent, name, false, nullptr)) fuse_reply_err(req, e);
  }
  static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                     fuse_file_info* fi) {
    if (int e = MakeItem(req, parent, name, false, fi)) fuse_reply_err(req, e);
  }

  // Loads `inode` for its delete and checks that it may be deleted;
  // `want_directory` says which kind the caller asked to remove. Refused,
  // the load is given back; past the checks the delete (or the rename that
  // replaces the item) ends it.
  static int LoadForDelete(FuseVolume* v, uint32_t pid, uint32_t inode, int want_directory) {
    InodeInfo info;
    if (int e = v->fsd_.LoadInode(inode, &info)) return e;
    if (int e = v->fsd_.CheckInodeAccess(pid, inode, kAccessDelete)) {
      (void)v->fsd_.UnloadInode(inode, kCloseLookup);
      return e;
    }
    // Past the check: refused here, the load ends as a handle's close, which
    // gives back the use of the server lock the check counted; the delete
    // gives it back itself, whatever its outcome.
    int e = 0;
    if (want_directory == 1 && !info.is_directory()) e = ENOTDIR;
    if (want_directory == 0 && info.is_directory()) e = EISDIR;
    if (e == 0 && info.is_directory()) {
      bool empty = false;
      e = v->fsd_.IsDirEmpty(inode, &empty);
      if (e == 0 && !empty) e = ENOTEMPTY;
    }
    if (e != 0) (void)v->fsd_.UnloadInode(inode, kCloseHandle);
    return e;
  }

  // Deletes `inode` (a child of `dir`), checking that it may be deleted.
  static int DeleteItem(FuseVolume* v, uint32_t pid, uint32_t dir, uint32_t inode,
                        int want_directory) {
    if (int e = LoadForDelete(v, pid, inode, want_directory)) return e;
    int e = v->fsd_.Delete(pid, inode, dir);
    if (e != 0) {
      (void)v->fsd_.UnloadInode(inode, kCloseLookup);
      return e;
    }
    if (v->NoteDeleted(inode)) v->FreeInode(inode);
    return 0;
  }

  // A file still open keeps its blocks for the handles that read it: it
  // moves to a name of the driver's own, unlisted, and its delete waits for
  // the last close. The checks of a delete apply now.
  static int HideUntilClosed(FuseVolume* v, uint32_t pid, uint32_t dir, uint32_t inode) {
    InodeInfo info;
    if (int e = v->fsd_.LoadInode(inode, &info)) return e;
    if (int e = v->fsd_.CheckInodeAccess(pid, inode, kAccessDelete)) {
      (void)v->fsd_.UnloadInode(inode, kCloseLookup);
      return e;
    }
    int e = info.is_directory() ? EISDIR : 0;
    if (e == 0) {
      std::u16string hidden(kPendingDeletePrefix16);
      for (char c : std::to_string(inode)) hidden.push_back(static_cast<char16_t>(c));
      e = v->fsd_.Rename(pid, inode, dir, dir, hidden);
    }
    // Hidden, the file keeps the use of the server lock the check counted
    // until its delete at the last close gives it back; not hidden, the load
    // ends as a handle's close, which gives it back now.
    (void)v->fsd_.UnloadInode(inode, e == 0 ? kCloseLookup : kCloseHandle);
    // The last handle may have closed while the item was being hidden (a
    // close's release comes on another thread): then no release is left to
    // delete it, and it goes now.
    if (e == 0 && !v->NotePendingDelete(inode, dir)) DeleteHidden(v, dir, inode);
    return e;
  }

  // Hidden files that no handle or pending delete of this mount holds were
  // left by an earlier mount that ended before their last close: they go
  // when their folder is listed. Each is claimed first, and must still be
  // the item of its name, so that no other delete races it and an inode
  // number reused since the listing is never taken.
  static void DeleteLeftOvers(FuseVolume* v, uint32_t dir, const std::vector<DirItem>& hidden) {
    for (const DirItem& item : hidden) {
      if (!v->ClaimLeftOver(item.inode)) continue;
      uint32_t now = kNoInode;
      std::u16string stored;
      if (v->fsd_.FindEntry(dir, item.name, &now, &stored) == 0 && now == item.inode &&
          stored == item.name) {
        DeleteHidden(v, dir, item.inode);
      } else {
        v->EndDelete(item.inode);
      }
    }
  }

  // The delete of a hidden file once no handle uses it. Its checks were
  // made when it was hidden; a release carries no process to check anyway.
  // The unlink that hid it has succeeded, so a failure here has nobody to
  // answer: it is logged, and the item waits, unlisted, for the next mount.
  static void DeleteHidden(FuseVolume* v, uint32_t dir, uint32_t inode) {
    InodeInfo info;
    int e = v->fsd_.LoadInode(inode, &info);
    if (e == 0) {
      e = v->fsd_.Delete(0, inode, dir);
      if (e == 0) {
        if (v->NoteDeleted(inode)) v->FreeInode(inode);
      } else {
        (void)v->fsd_.UnloadInode(inode, kCloseLookup);
      }
    }
    if (e != 0) {
      platform::DebugOutput("fuse", "drive %c: hidden inode %u not deleted (errno %d)", v->letter_,
                            inode, e);
    }
    v->EndDelete(inode);
  }

  static void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    FuseVolume* v = Of(req);
    uint32_t dir = 0, inode = 0;
    std::u16string name16;
    int e = Resolve(v, parent, name, &dir, &name16);
    const uint32_t pid = Pid(req);
    if (e == 0) e = v->fsd_.CheckProcessAccess(pid);
    if (e == 0) e = Find(v, dir, name16, &inode);
    if (e == 0 && v->HeldAgainstUnlink(inode)) e = EBUSY;
    if (e == 0 && !directory && v->OpenCount(inode) > 0) {
      e = HideUntilClosed(v, pid, dir, inode);
    } else if (e == 0) {
      e = DeleteItem(v, pid, dir, inode, directory ? 1 : 0);
    }
    fuse_reply_err(req, e);
  }
  static void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Remove(req, parent, name, false);
  }
  static void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Remove(req, parent, name, true);
  }

  // The replaced item's load after the rename that replaced it (`e` 0) or
  // left it as it was. Still there, its load ends as a handle's close,
  // which gives back the use of the server lock its check counted; hidden,
  // it keeps that use until its delete at the last close; deleted, it is
  // freed once the system lets go of it.
  static void EndReplace(FuseVolume* v, uint32_t dir, uint32_t target, uint8_t replace, int e) {
    if (e != 0) {
      (void)v->fsd_.UnloadInode(target, kCloseHandle);
    } else if (replace == platform::kRenameReplaceHidingOpenFile) {
      (void)v->fsd_.UnloadInode(target, kCloseLookup);
      // The last handle may have closed meanwhile: then it goes now.
      if (!v->NotePendingDelete(target, dir)) DeleteHidden(v, dir, target);
    } else if (v->NoteDeleted(target)) {
      v->FreeInode(target);
    }
  }

  static int DoRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                      const char* newname, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return EINVAL;
    FuseVolume* v = Of(req);
    uint32_t from = 0, to = 0, inode = 0, target = 0;
    std::u16string name16, new16;
    if (int e = Resolve(v, parent, name, &from, &name16)) return e;
    if (int e = Resolve(v, newparent, newname, &to, &new16)) return e;
    const uint32_t pid = Pid(req);
    if (int e = v->fsd_.CheckProcessAccess(pid)) return e;
    if (int e = Find(v, from, name16, &inode)) return e;
    std::u16string stored;
    if (int e = v->fsd_.FindEntry(to, new16, &target, &stored)) return e;
    const bool exact = target != kNoInode && stored == new16;
    if (target == inode) {
      if (exact) return 0;  // onto itself
      target = kNoInode;    // a case-only rename of the same item
    } else if (target != kNoInode && !exact) {
      return EEXIST;  // a different item differing only by case
    }
    if (target != kNoInode && (flags & RENAME_NOREPLACE) != 0) return EEXIST;
    if (v->IsHeld(inode) || (target != kNoInode && v->IsHeld(target))) return EBUSY;
    InodeInfo info;
    if (int e = v->fsd_.LoadInode(inode, &info)) return e;
    // A refused check counted no use of the server lock: its load ends with
    // none given back. Past it, the load ends as a handle's close.
    if (int e = v->fsd_.CheckInodeAccess(pid, inode, kAccessDelete)) {
      (void)v->fsd_.UnloadInode(inode, kCloseLookup);
      return e;
    }
    // What the volume would refuse the rename for is asked before a replaced
    // item is touched, and a rename that fails must leave the name as it
    // was: the volume replaces the item in the rename itself (a file still
    // open moves to its hidden name, as its unlink would hide it), and puts
    // it back when a later step fails.
    int e = (info.server_flags & kServerReadOnly) != 0 ? EACCES : 0;
    uint8_t replace = 0;
    if (e == 0 && target != kNoInode) {
      const bool open = !info.is_directory() && v->OpenCount(target) > 0;
      e = LoadForDelete(v, pid, target, info.is_directory() ? 1 : 0);
      if (e == 0)
        replace = open ? platform::kRenameReplaceHidingOpenFile : platform::kRenameReplace;
    }
    if (e == 0) {
      e = v->fsd_.Rename(pid, inode, from, to, new16, replace);
      if (replace != 0) EndReplace(v, to, target, replace, e);
      if (e == EEXIST && from == to && target == kNoInode) {
        // The volume may see the new case of the name as taken by the item
        // itself: pass through a hidden name.
        std::u16string hidden;
        (void)DriveNameFromUtf8("~vesk-rename-" + std::to_string(inode), &hidden);
        e = v->fsd_.Rename(pid, inode, from, from, hidden);
        if (e == 0) e = v->fsd_.Rename(pid, inode, from, to, new16);
      }
    }
    (void)v->fsd_.UnloadInode(inode, kCloseHandle);
    return e;
  }
  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                     const char* newname, unsigned flags) {
    fuse_reply_err(req, DoRename(req, parent, name, newparent, newname, flags));
  }

  // The size of open file `inode`: the one the mount knows, else asked of
  // the client (and remembered). `*known` says which.
  static int SizeOf(FuseVolume* v, uint32_t inode, uint64_t* size, bool* known) {
    *known = v->KnownSize(inode, size);
    if (*known) return 0;
    const uint64_t epoch = v->SizeEpoch();
    InodeInfo info;
    if (int e = Stat(v, inode, &info)) return e;
    *size = info.size;
    v->RememberSize(inode, info.size, epoch);
    return 0;
  }

  static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    uint64_t file_size = 0;
    bool known = false;
    int e = inode == 0 ? ESTALE : SizeOf(v, inode, &file_size, &known);
    const uint64_t offset = static_cast<uint64_t>(off);
    std::unique_ptr<char[]> data;
    uint32_t got = 0;
    while (e == 0 && offset < file_size && size != 0) {
      const uint32_t length =
          static_cast<uint32_t>(std::min<uint64_t>({size, file_size - offset, kMaxTransfer}));
      data.reset(new char[length]);
      e = v->fsd_.Read(inode, offset, length, data.get(), &got);
      if (e != 0 || got != 0) break;
      if (known) {
        // Nothing where the size the mount knew said there is data: the
        // size may be old. It is asked again before anything waits.
        v->ForgetSize(inode);
        e = SizeOf(v, inode, &file_size, &known);
        continue;
      }
      // No data yet means the download was scheduled.
      e = WithBackoff([&] {
        const int r = v->fsd_.Read(inode, offset, length, data.get(), &got);
        return r == 0 && got == 0 ? EAGAIN : r;
      });
      break;
    }
    if (e != 0) {
      fuse_reply_err(req, e);
      return;
    }
    fuse_reply_buf(req, got == 0 ? nullptr : data.get(), got);
  }

  static void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                    fuse_file_info*) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    uint64_t file_size = 0;
    bool known = false;
    int e =
        inode == 0 ? ESTALE : (size > kMaxTransfer ? EINVAL : SizeOf(v, inode, &file_size, &known));
    const uint64_t offset = static_cast<uint64_t>(off);
    const uint32_t length = static_cast<uint32_t>(size);
    if (e == 0 && offset + length > file_size) e = v->fsd_.CheckSpace(inode, offset, length);
    uint32_t written = 0;
    if (e == 0)
      e = WithBackoff([&] { return v->fsd_.Write(inode, offset, buf, length, &written); });
    if (e == 0) v->NoteWrittenTo(inode, offset + written);
    if (e != 0) {
      fuse_reply_err(req, e);
      return;
    }
    fuse_reply_write(req, written);
  }

  static void Statfs(fuse_req_t req, fuse_ino_t) {
    SuperInfo super;
    if (int e = Of(req)->fsd_.LoadSuper(&super)) {
      fuse_reply_err(req, e);
      return;
    }
    struct statvfs st {};
    st.f_bsize = super.block_size;
    st.f_frsize = super.block_size;
    st.f_blocks = super.total_blocks;
    st.f_bfree = super.free_blocks;
    st.f_bavail = super.free_blocks;
    st.f_namemax = kMaxNameUnits;
    fuse_reply_statfs(req, &st);
  }

  static void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
    FuseVolume* v = Of(req);
    const uint32_t inode = v->InodeOf(ino);
    InodeInfo info;
    int e = inode == 0 ? ESTALE : Stat(v, inode, &info);
    // Only the mount's owner reaches the drive: the owner's bits answer,
    // the ones stat shows.
    const unsigned owner_bits = e == 0 ? (ModeOf(info) >> 6) & 07u : 0u;
    if (e == 0 && (static_cast<unsigned>(mask) & (R_OK | W_OK | X_OK) & ~owner_bits) != 0) {
      e = EACCES;
    }
    fuse_reply_err(req, e);
  }

  static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
  static void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }
  static void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
  }
  static void Symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
  }
  static void Setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
    fuse_reply_err(req, ENOTSUP);
  }
  static void Getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) {
    fuse_reply_err(req, ENOTSUP);
  }
  static void Listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOTSUP); }
  static void Removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

  static fuse_lowlevel_ops Table() {
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMulti;
    ops.getattr = Getattr;
    ops.setattr = Setattr;
    ops.open = Open;
    ops.release = ReleaseOp;
    ops.opendir = Opendir;
    ops.readdir = Readdir;
    ops.readdirplus = Readdirplus;
    ops.releasedir = Releasedir;
    ops.mkdir = Mkdir;
    ops.mknod = Mknod;
    ops.create = Create;
    ops.unlink = Unlink;
    ops.rmdir = Rmdir;
    ops.rename = Rename;
    ops.read = Read;
    ops.write = Write;
    ops.statfs = Statfs;
    ops.access = Access;
    ops.flush = Flush;
    ops.fsync = Fsync;
    ops.fsyncdir = Fsync;
    ops.link = Link;
    ops.symlink = Symlink;
    ops.setxattr = Setxattr;
    ops.getxattr = Getxattr;
    ops.listxattr = Listxattr;
    ops.removexattr = Removexattr;
    return ops;
  }
};

FuseVolume::FuseVolume(const platform::DriverRequestCallback* callback, uint32_t drive, char letter,
                       std::string mount_point)
    : fsd_(callback, drive), letter_(letter), mount_point_(std::move(mount_point)) {}

FuseVolume::~FuseVolume() { Unmount(true); }

int FuseVolume::Mount(bool beneath) {
  const std::string options = std::string("fsname=VESK") + letter_ +
                              ",subtype=vesk,max_read=" + std::to_string(kMaxTransfer);
  std::vector<std::string> argv_text = {"vesk", "-o", options};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops ops = Ops::Table();
  session_ = fuse_session_new(&args, &ops, sizeof(ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return EIO;
  // Requests wait in the kernel from the moment of the mount until the
  // loop below takes them up: the client asks for the mount only once the
  // volume is loaded, so none of them meets a partial volume.
  const FuseMountOptions mount_options{std::string("VESK") + letter_, "vesk", kMaxTransfer};
  const int device = MountFuse(mount_point_, mount_options, beneath);
  const std::string device_path = "/dev/fd/" + std::to_string(device);
  const int mounted = device < 0 ? errno : 0;
  if (mounted != 0 || fuse_session_mount(session_, device_path.c_str()) != 0) {
    if (mounted == 0) {
      // Closing the device ends the connection; a mount on top is ours
      // to take away (one beneath the dead mount stays hidden under it).
      if (!beneath) umount2(mount_point_.c_str(), MNT_DETACH);
      close(device);
    }
    fuse_session_destroy(session_);
    session_ = nullptr;
    // The system's own words, so that whoever started the client can tell
    // a missing /dev/fuse from a missing right or a bad mount point.
    platform::DebugOutput("fuse", "drive %c: mount at %s failed: %s", letter_, mount_point_.c_str(),
                          mounted != 0 ? std::strerror(mounted) : "the session did not take it");
    return mounted != 0 ? mounted : EIO;
  }
  // The dead mount goes only now that the new one lies under it.
  if (beneath) umount2(mount_point_.c_str(), MNT_DETACH);
  // Not a stat: that would wait for the session loop, which is not running yet.
  connection_ = FuseConnectionOf(mount_point_);
  loop_ = std::thread([session = session_] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kMaxThreads);
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
  });
  return 0;
}

void FuseVolume::Detach(bool force) {
  std::unique_lock session_lock(session_mu_);
  if (session_ == nullptr || detached_) return;
  detached_ = true;
  fuse_session_exit(session_);
  // Handles still open would keep the connection, and the loop, alive.
  if (force && connection_ != 0) AbortFuseConnection(connection_);
  // The mount point goes now; the kernel ends the connection once nothing
  // uses it, and the loop's read then returns. The session's descriptor is
  // closed only after the loop has ended (Unmount): closing it under a
  // worker blocked in read would let the number be reused under it.
  umount2(mount_point_.c_str(), MNT_DETACH);
}

void FuseVolume::Unmount(bool force) {
  Detach(force);
  std::unique_lock session_lock(session_mu_);
  if (session_ == nullptr) return;
  if (loop_.joinable()) loop_.join();
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
}

size_t FuseVolume::OpenHandles() const {
  std::lock_guard lock(mu_);
  return open_handles_;
}

size_t FuseVolume::OpenCount(uint32_t inode) const {
  std::lock_guard lock(mu_);
  auto it = open_count_.find(inode);
  return it == open_count_.end() ? 0 : it->second;
}

uint32_t FuseVolume::InodeOf(uint64_t node_id) const {
  if (node_id == FUSE_ROOT_ID) return kRootInode;
  const uint32_t inode = static_cast<uint32_t>(node_id);
  const uint32_t generation = static_cast<uint32_t>(node_id >> 32);
  std::lock_guard lock(mu_);
  auto it = generation_.find(inode);
  const uint32_t current = it == generation_.end() ? 0 : it->second;
  return generation == current && inode != 0 ? inode : 0;
}

uint64_t FuseVolume::NodeIdOf(uint32_t inode) const {
  if (inode == kRootInode) return FUSE_ROOT_ID;
  std::lock_guard lock(mu_);
  auto it = generation_.find(inode);
  const uint64_t generation = it == generation_.end() ? 0 : it->second;
  return (generation << 32) | inode;
}

bool FuseVolume::NoteDeleted(uint32_t inode) {
  std::lock_guard lock(mu_);
  uint32_t& generation = generation_[inode];
  const uint64_t node_id = (uint64_t{generation} << 32) | inode;
  ++generation;
  opened_as_.erase(inode);
  held_.erase(inode);
  if (free_at_once_ || lookups_.count(node_id) == 0) return true;
  unfreed_[inode] = node_id;
  return false;
}

void FuseVolume::NoteLookups(uint64_t node_id, uint64_t count) {
  if (node_id == FUSE_ROOT_ID) return;
  std::lock_guard lock(mu_);
  lookups_[node_id] += count;
}

uint32_t FuseVolume::NoteForgotten(uint64_t node_id, uint64_t count) {
  if (node_id == FUSE_ROOT_ID) return 0;
  std::lock_guard lock(mu_);
  auto it = lookups_.find(node_id);
  if (it == lookups_.end()) return 0;
  if (it->second > count) {
    it->second -= count;
    return 0;
  }
  lookups_.erase(it);
  const uint32_t inode = static_cast<uint32_t>(node_id);
  auto waiting = unfreed_.find(inode);
  if (waiting == unfreed_.end() || waiting->second != node_id) return 0;
  unfreed_.erase(waiting);
  return inode;
}

void FuseVolume::FreeInode(uint32_t inode) {
  if (int e = fsd_.FreeInode(inode)) {
    platform::DebugOutput("fuse", "drive %c: deleted inode %u not freed (errno %d)", letter_, inode,
                          e);
  }
}

void FuseVolume::FreeDeletedInodes() {
  std::unordered_map<uint32_t, uint64_t> unfreed;
  {
    std::lock_guard lock(mu_);
    free_at_once_ = true;
    unfreed.swap(unfreed_);
  }
  for (const auto& [inode, node_id] : unfreed) FreeInode(inode);
}

int FuseVolume::NoteOpened(uint64_t node_id, uint32_t inode) {
  std::lock_guard lock(mu_);
  if (node_id != FUSE_ROOT_ID) {
    auto gen = generation_.find(inode);
    if ((gen == generation_.end() ? 0 : gen->second) != static_cast<uint32_t>(node_id >> 32)) {
      return ESTALE;
    }
  }
  if (held_.count(inode) != 0) return EBUSY;
  ++open_count_[inode];
  ++open_handles_;
  return 0;
}

bool FuseVolume::IsHeld(uint32_t inode) const {
  std::lock_guard lock(mu_);
  return held_.count(inode) != 0;
}

bool FuseVolume::HeldAgainstUnlink(uint32_t inode) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(inode);
  return it != held_.end() && it->second == HoldKind::kExclusive;
}

bool FuseVolume::SameAsLastOpen(const InodeInfo& info) {
  const OpenedAs now{info.size, info.write_time, info.creation_time, info.server_flags,
                     info.attributes};
  std::lock_guard lock(mu_);
  auto [it, fresh] = opened_as_.try_emplace(info.inode, now);
  if (fresh) return false;
  const bool same = it->second == now;
  it->second = now;
  return same;
}

bool FuseVolume::KnownSize(uint32_t inode, uint64_t* size) const {
  std::lock_guard lock(mu_);
  auto it = known_sizes_.find(inode);
  if (it == known_sizes_.end()) return false;
  *size = it->second;
  return true;
}

uint64_t FuseVolume::SizeEpoch() const {
  std::lock_guard lock(mu_);
  return size_epoch_;
}

void FuseVolume::RememberSize(uint32_t inode, uint64_t size, uint64_t epoch) {
  std::lock_guard lock(mu_);
  auto open = open_count_.find(inode);
  if (epoch != size_epoch_ || open == open_count_.end() || open->second == 0) return;
  known_sizes_[inode] = size;
}

void FuseVolume::NoteWrittenTo(uint32_t inode, uint64_t end) {
  std::lock_guard lock(mu_);
  auto it = known_sizes_.find(inode);
  if (it != known_sizes_.end() && it->second < end) it->second = end;
}

void FuseVolume::ForgetSize(uint32_t inode) {
  std::lock_guard lock(mu_);
  ++size_epoch_;
  if (inode == 0) {
    known_sizes_.clear();
  } else {
    known_sizes_.erase(inode);
  }
}

int FuseVolume::Hold(uint64_t node_id, HoldKind kind) {
  const uint32_t inode = InodeOf(node_id);
  if (inode == 0 || inode == kRootInode) return ENOENT;
  std::lock_guard lock(mu_);
  // InodeOf took the lock apart: the node may have been deleted since.
  auto gen = generation_.find(inode);
  if ((gen == generation_.end() ? 0 : gen->second) != static_cast<uint32_t>(node_id >> 32)) {
    return ENOENT;
  }
  auto open = open_count_.find(inode);
  if (open != open_count_.end() && open->second > 0) return EBUSY;
  if (pending_delete_.count(inode) != 0) return ENOENT;
  return held_.emplace(inode, kind).second ? 0 : EBUSY;
}

void FuseVolume::Unhold(uint64_t node_id) {
  const uint32_t inode = static_cast<uint32_t>(node_id);
  std::lock_guard lock(mu_);
  // A delete ended the hold already, and the inode number may name a new
  // file by now, held by someone else.
  auto gen = generation_.find(inode);
  if ((gen == generation_.end() ? 0 : gen->second) != static_cast<uint32_t>(node_id >> 32)) return;
  held_.erase(inode);
}

int FuseVolume::SaveLabel(std::u16string_view label) { return fsd_.SaveSuper(label); }

bool FuseVolume::NoteClosed(uint32_t inode, uint32_t* dir) {
  std::lock_guard lock(mu_);
  auto it = open_count_.find(inode);
  if (it == open_count_.end()) return false;
  --open_handles_;
  if (--it->second != 0) return false;
  open_count_.erase(it);
  known_sizes_.erase(inode);
  auto pending = pending_delete_.find(inode);
  if (pending == pending_delete_.end()) return false;
  *dir = pending->second;
  pending_delete_.erase(pending);
  deleting_.insert(inode);
  return true;
}

bool FuseVolume::ClaimLeftOver(uint32_t inode) {
  std::lock_guard lock(mu_);
  auto open = open_count_.find(inode);
  if (open != open_count_.end() && open->second != 0) return false;
  if (pending_delete_.count(inode) != 0) return false;
  return deleting_.insert(inode).second;
}

void FuseVolume::EndDelete(uint32_t inode) {
  std::lock_guard lock(mu_);
  deleting_.erase(inode);
}

bool FuseVolume::NotePendingDelete(uint32_t inode, uint32_t dir) {
  std::lock_guard lock(mu_);
  // Under the lock NoteClosed counts under: a close either comes before and
  // leaves no handle, or after and finds the pending delete.
  auto open = open_count_.find(inode);
  if (open == open_count_.end() || open->second == 0) {
    // A listing may have claimed it already.
    return !deleting_.insert(inode).second;
  }
  pending_delete_[inode] = dir;
  return true;
}

void FuseVolume::InvalidateNode(uint64_t node_id) {
  {
    std::lock_guard lock(mu_);
    opened_as_.erase(static_cast<uint32_t>(node_id));
  }
  ForgetSize(static_cast<uint32_t>(node_id));
  std::shared_lock session_lock(session_mu_);
  if (session_ != nullptr) fuse_lowlevel_notify_inval_inode(session_, node_id, 0, 0);
}

void FuseVolume::InvalidatePath(std::string_view dir_path, std::string_view name) {
  // The notice names a path, and a rename may have moved the file since:
  // every size is asked again, a cheap price for notices that are rare
  // next to reads.
  ForgetSize(0);
  std::shared_lock session_lock(session_mu_);
  if (session_ == nullptr) return;
  uint32_t dir = kRootInode;
  size_t start = 0;
  while (start < dir_path.size()) {
    size_t end = dir_path.find('/', start);
    if (end == std::string_view::npos) end = dir_path.size();
    std::u16string part;
    if (end > start && DriveNameFromUtf8(dir_path.substr(start, end - start), &part) == 0) {
      uint32_t next = 0;
      if (Ops::Find(this, dir, part, &next) != 0) return;
      dir = next;
    }
    start = end + 1;
  }
  const uint64_t parent = NodeIdOf(dir);
  if (name.empty()) {
    fuse_lowlevel_notify_inval_inode(session_, parent, 0, 0);
    return;
  }
  std::u16string name16;
  uint32_t inode = 0;
  if (DriveNameFromUtf8(name, &name16) == 0 && Ops::Find(this, dir, name16, &inode) == 0) {
    fuse_lowlevel_notify_inval_inode(session_, NodeIdOf(inode), 0, 0);
  }
  fuse_lowlevel_notify_inval_entry(session_, parent, name.data(), name.size());
}

}  // namespace vesk::driver
