/*
 * Installs an update set as a journaled transaction. The journal, under paths.local, names every
 * target and a state, and it is rewritten whole before each phase. InstallSet stages each new file
 * beside its target and keeps the old one under paths.rollback, named by entry index. It then
 * commits, renames each new file into place, and cleans up, removing the journal last.
 * RecoverInstall reads a journal left by an earlier run and undoes, re-applies or restores
 * according to its state. Backups are found by entry index, so the entry order written to the
 * journal must match the order in which the backups were made.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>

#include "platform/debug_log.h"
#include "platform/file_io.h"
#include "update/folder_ops.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

constexpr char kTag[] = "update";
// ReadJournal rejects any journal whose first line differs.
constexpr char kJournalMagic[] = "vesk-install-journal 1";
// A journal of 0 bytes or of more than 1048576 bytes is treated as damaged without being read.
constexpr size_t kMaxJournalBytes = 1 << 20;

// Set only through SetInstallStepHookForTesting; while it is null, Step does nothing.
InstallStepHook g_step_hook = nullptr;

void Step(const char* step, size_t index) {
  if (g_step_hook != nullptr) g_step_hook(step, index);
}

enum class JournalState { kPrepare, kCommit, kRollback };

struct JournalEntry {
  std::string target;
  // The prepare journal writes 0 here. KeepOld fills it in before the commit journal is written,
  // and RestoreAll uses it to choose between restoring a backup and removing the target.
  bool existed = false;  // known from the commit on
};

struct Journal {
  JournalState state = JournalState::kPrepare;
  std::string set_folder;
  std::vector<JournalEntry> entries;
};

const char* StateName(JournalState s) {
  switch (s) {
    case JournalState::kPrepare:
      return "prepare";
    case JournalState::kCommit:
      return "commit";
    case JournalState::kRollback:
      return "rollback";
  }
  return "?";
}

// Each path takes one journal line, so a line break would split an entry; InstallSet refuses such
// folders.
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string NewFileOf(const std::string& target) { return target + kNewFileSuffix; }
std::string BackupOf(const UpdatePaths& paths, size_t index) {
  // For example, entry 2 is backed up as "<rollback>/2".
  return paths.rollback + "/" + std::to_string(index);
}
std::string ParentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// An already missing file counts as removed, so undo and recovery can run again after a crash.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// A target that was not there before: what is there now is removed, unless
// it is a folder, which no install makes.
bool RemoveNewTarget(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT || errno == EISDIR;
}

// The driver and the shell extension are in use until the system restarts.
bool NeedsRestart(const UpdatePaths& paths, const std::string& target) {
  // The paths must match exactly, so a file with the shell extension's name in a subfolder does
  // not count.
  return target == paths.install + "/" + kDriverFileName ||
         target == paths.install + "/" + kShellExtensionFileName ||
         target == paths.driver_dir + "/" + kDriverFileName;
}

// Replaces the journal whole: written aside, synced, renamed, folder synced.
bool WriteJournal(const UpdatePaths& paths, const Journal& journal) {
  // For example: the magic line, "state commit", "set /s", "file 1 /opt/a", "file 0 /opt/b",
  // "end", each ending in a newline.
  std::string text = std::string(kJournalMagic) + "\nstate " + StateName(journal.state) + "\nset " +
                     journal.set_folder + "\n";
  for (const JournalEntry& e : journal.entries) {
    text += std::string("file ") + (e.existed ? "1 " : "0 ") + e.target + "\n";
  }
  text += "end\n";
  const std::string aside = paths.journal + ".tmp";
  // O_TRUNC drops what a failed earlier write left behind, and O_NOFOLLOW refuses a link at the
  // aside name.
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = platform::WriteFullAt(fd, text.data(), text.size(), 0) && platform::SyncFile(fd);
  platform::CloseFile(fd);
  // rename replaces the journal in one step, and syncing paths.local makes that rename durable.
  ok = ok && ::rename(aside.c_str(), paths.journal.c_str()) == 0 && SyncFolder(paths.local);
  if (!ok) {
    platform::DebugOutput(kTag, "cannot write the install journal");
    RemoveFile(aside);
  }
  return ok;
}

// kVeskItemNotExisted, kVeskOk, or kVeskError for a journal that does not
// read as one this program wrote.
[[nodiscard]] ResultCode ReadJournal(const UpdatePaths& paths, Journal* journal) {
  const int fd = ::open(paths.journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file means there is no install; any other open failure is an error.
  if (fd < 0) return errno == ENOENT ? kVeskItemNotExisted : kVeskError;
  std::string text;
  const int64_t size = platform::FileSize(fd);
  // An empty file is treated as damaged, just like an oversized one.
  bool ok = size > 0 && static_cast<uint64_t>(size) <= kMaxJournalBytes;
  if (ok) {
    text.resize(static_cast<size_t>(size));
    ok = platform::ReadFullAt(fd, text.data(), text.size(), 0);
  }
  platform::CloseFile(fd);
  if (!ok) return kVeskError;

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // For example, text ending in "file 1 /etc/" with no newline is rejected here.
    if (end == std::string::npos) return kVeskError;  // every line ends with one
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  // The minimum is the magic line, the state, the set line and "end", with no entries.
  if (lines.size() < 4 || lines[0] != kJournalMagic || lines.back() != "end") return kVeskError;
  const std::string_view state = lines[1];
  if (state == "state prepare") {
    journal->state = JournalState::kPrepare;
  } else if (state == "state commit") {
    journal->state = JournalState::kCommit;
  } else if (state == "state rollback") {
    journal->state = JournalState::kRollback;
  } else {
    return kVeskError;
  }
  // The set folder must be absolute; substr(4) keeps its slash, so "set /x" gives "/x".
  if (!lines[2].starts_with("set /")) return kVeskError;
  journal->set_folder = std::string(lines[2].substr(4));
  journal->entries.clear();
  // Every line between the set line and the final "end" must be an entry.
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // For example, "file 1 /a" has '1' at index 5 and '/' at index 7, giving target "/a" with
    // existed true; "file 0 /" is the shortest line accepted.
    if (line.size() < 8 || !line.starts_with("file ") || (line[5] != '0' && line[5] != '1') ||
        line[6] != ' ' || line[7] != '/') {
      return kVeskError;
    }
    journal->entries.push_back({std::string(line.substr(7)), line[5] == '1'});
  }
  return kVeskOk;
}

void SyncParents(const Journal& journal) {
  std::set<std::string> parents;
  // The set keeps each parent once, so each folder is synced only once.
  for (const JournalEntry& e : journal.entries) parents.insert(ParentOf(e.target));
  for (const std::string& p : parents) SyncFolder(p);
}

// Removes what the prepare step made and the journal: nothing was replaced.
void UndoPrepare(const UpdatePaths& paths, const Journal& journal) {
  // Before the commit nothing has been renamed, so removing the new files alone restores the old
  // state.
  for (const JournalEntry& e : journal.entries) RemoveFile(NewFileOf(e.target));
  SyncParents(journal);
  std::error_code ec;
  // The backups are links or copies, so removing them leaves the targets untouched.
  fs::remove_all(paths.rollback, ec);
  // The journal goes last, so a crash before this point repeats the undo on the next run.
  RemoveFile(paths.journal);
  SyncFolder(paths.local);
}

// Puts `backup` back as `target` by a rename, so the target is never absent.
bool Restore(const std::string& backup, const std::string& target) {
  // Linking the backup to the aside name, instead of renaming it, keeps the backup for a rerun
  // after a crash.
  const std::string aside = NewFileOf(target);
  RemoveFile(aside);
  if (::link(backup.c_str(), aside.c_str()) != 0) {
    std::error_code ec;
    // A link fails across file systems, so the backup is copied instead.
    fs::copy(backup, aside, fs::copy_options::copy_symlinks, ec);
    if (ec) return false;
  }
  return ::rename(aside.c_str(), target.c_str()) == 0;
}

// The rollback: every target as it was before. Repeatable after a crash.
bool RestoreAll(const UpdatePaths& paths, const Journal& journal) {
  bool ok = true;
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& e = journal.entries[i];
    if (e.existed) {
      if (!Restore(BackupOf(paths, i), e.target)) {
        platform::DebugOutput(kTag, "cannot put back %s", e.target.c_str());
        ok = false;
      }
    } else {
      // The new file may not have been applied yet, so both the new file and the target are
      // removed.
      RemoveFile(NewFileOf(e.target));
      // RemoveNewTarget is evaluated before `ok`, so it runs even after an earlier failure.
      ok = RemoveNewTarget(e.target) && ok;
    }
  }
  SyncParents(journal);
  return ok;
}

// Renames each new file over its target; one already renamed has no new
// file any more. False at the first rename that fails.
bool Apply(const Journal& journal) {
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& e = journal.entries[i];
    const std::string fresh = NewFileOf(e.target);
    // ENOENT means this file was already renamed, for example in a run that crashed, which lets
    // recovery repeat Apply.
    if (::rename(fresh.c_str(), e.target.c_str()) != 0 && errno != ENOENT) {
      platform::DebugOutput(kTag, "cannot replace %s", e.target.c_str());
      return false;
    }
    Step("applied", i);
  }
  SyncParents(journal);
  return true;
}

// The journal is removed after the rollback folder, so a crash in between still finds the journal.
void RemoveJournalAndRollback(const UpdatePaths& paths) {
  std::error_code ec;
  fs::remove_all(paths.rollback, ec);
  RemoveFile(paths.journal);
  SyncFolder(paths.local);
}

// From "commit" on, a failure is undone with the old files.
void RollBack(const UpdatePaths& paths, Journal* journal) {
  journal->state = JournalState::kRollback;
  WriteJournal(paths, *journal);             // without it a crash here applies the set again
  if (!RestoreAll(paths, *journal)) return;  // the journal stays for the next run
  // The set moves to local/rejected so that it is not offered again.
  RejectSet(paths, journal->set_folder);
  RemoveJournalAndRollback(paths);
}

void Finish(const UpdatePaths& paths, const Journal& journal) {
  // If a crash happens after this, the commit journal is still there, and re-applying finds no new
  // files, so the next run just finishes again.
  EmptyFolder(journal.set_folder);
  SyncFolder(journal.set_folder);
  RemoveJournalAndRollback(paths);
}

bool AnyNeedsRestart(const UpdatePaths& paths, const Journal& journal) {
  for (const JournalEntry& e : journal.entries) {
    if (NeedsRestart(paths, e.target)) return true;
  }
  return false;
}

// Keeps the old file at `target` (if any) as `backup`; *existed tells.
bool KeepOld(const std::string& target, const std::string& backup, bool* existed) {
  struct stat st;
  // lstat makes a link at the target be kept as the link itself.
  if (::lstat(target.c_str(), &st) != 0) {
    *existed = false;
    return errno == ENOENT;
  }
  *existed = true;
  // existed is already true here, so a folder at a target makes prepare fail.
  if (S_ISDIR(st.st_mode)) return false;
  // A hard link shares the old file's data, so the backup keeps it after the new file is renamed
  // over the target.
  if (::link(target.c_str(), backup.c_str()) == 0) return true;
  std::error_code ec;  // another file system: a copy
  fs::copy(target, backup, fs::copy_options::copy_symlinks, ec);
  // Only a copied regular file is opened and synced; a hard link adds no data of its own.
  if (!ec && S_ISREG(st.st_mode)) {
    const int fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      platform::SyncFile(fd);
      platform::CloseFile(fd);
    }
  }
  return !ec;
}

}  // namespace

bool InstallPending(const UpdatePaths& paths) {
  struct stat st;
  // Any journal entry, readable or not, counts as pending.
  return ::lstat(paths.journal.c_str(), &st) == 0;
}

[[nodiscard]] ResultCode InstallSet(const UpdatePaths& paths, const std::string& set_folder,
                                    const std::vector<SetFile>& files, bool* restart_needed) {
  *restart_needed = false;
  // A leftover journal must go through RecoverInstall first.
  if (InstallPending(paths)) return kVeskItemExisted;
  std::error_code ec;
  // The error here is not checked; ec is reused by the calls below.
  fs::create_directories(paths.local, ec);
  if (HasLineBreak(paths.install) || HasLineBreak(paths.driver_dir) || HasLineBreak(set_folder)) {
    return kVeskError;
  }

  // Each file with the one or two places it goes to.
  Journal journal;
  journal.set_folder = set_folder;
  std::vector<const SetFile*> sources;
  std::set<std::string> seen;
  auto add = [&](const SetFile& f, const std::string& target) {
    // A repeated target is skipped, keeping the first, so that entries and sources stay aligned by
    // index.
    if (!seen.insert(target).second) return;
    journal.entries.push_back({target, false});
    sources.push_back(&f);
  };
  for (const SetFile& f : files) {
    add(f, paths.install + "/" + f.path);
    // For example, a set of four files that includes the driver gives five entries.
    if (f.path == kDriverFileName) add(f, paths.driver_dir + "/" + kDriverFileName);
  }

  // Leftovers are cleared so that the indexed backup names are free, since link fails on an
  // existing name.
  fs::remove_all(paths.rollback, ec);
  fs::create_directories(paths.rollback, ec);
  // The journal exists before any file is made, so a crash during prepare is undone by the next
  // run.
  if (ec || !WriteJournal(paths, journal)) {
    UndoPrepare(paths, journal);
    return kVeskError;
  }
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    JournalEntry& e = journal.entries[i];
    fs::create_directories(ParentOf(e.target), ec);
    // The digest is checked as the file is copied; a mismatch stops the prepare step like any
    // other failure.
    if (CopyFileChecked(set_folder + "/" + sources[i]->path, NewFileOf(e.target),
                        &sources[i]->digest) != kVeskOk ||
        !KeepOld(e.target, BackupOf(paths, i), &e.existed)) {
      platform::DebugOutput(kTag, "cannot prepare %s", e.target.c_str());
      UndoPrepare(paths, journal);
      return kVeskError;
    }
    Step("prepared", i);
  }
  // New files and backups are made durable before the commit journal can point at them.
  SyncParents(journal);
  SyncFolder(paths.rollback);

  // From here on, recovery applies the set instead of undoing it.
  journal.state = JournalState::kCommit;
  if (!WriteJournal(paths, journal)) {
    UndoPrepare(paths, journal);
    return kVeskError;
  }
  Step("committed", 0);
  // A failed rename leaves some targets replaced and others not, and RollBack restores all of
  // them.
  if (!Apply(journal)) {
    RollBack(paths, &journal);
    return kVeskError;
  }
  Finish(paths, journal);
  *restart_needed = AnyNeedsRestart(paths, journal);
  return kVeskOk;
}

[[nodiscard]] ResultCode RecoverInstall(const UpdatePaths& paths, bool* installed,
                                        bool* restart_needed) {
  *installed = false;
  *restart_needed = false;
  // A temporary journal from an interrupted write is never used, and the real journal is not
  // affected by removing it.
  RemoveFile(paths.journal + ".tmp");
  Journal journal;
  const ResultCode rc = ReadJournal(paths, &journal);
  if (rc == kVeskItemNotExisted) {
    // A run that ended before its journal existed leaves at most this.
    std::error_code ec;
    // The rollback folder may have been created before the journal was written.
    fs::remove_all(paths.rollback, ec);
    return kVeskItemNotExisted;
  }
  if (rc != kVeskOk) {
    platform::DebugOutput(kTag, "the install journal is damaged; set aside");
    std::error_code ec;
    fs::create_directories(paths.rejected, ec);
    // The damaged journal is kept for inspection; if it cannot be moved it is deleted, so later
    // runs do not stop on it.
    fs::rename(paths.journal, paths.rejected + "/install.journal", ec);
    if (ec) RemoveFile(paths.journal);
    return kVeskError;
  }
  switch (journal.state) {
    case JournalState::kPrepare:
      platform::DebugOutput(kTag, "undoing an install that had not begun to replace files");
      UndoPrepare(paths, journal);
      // *installed stays false, and the set stays staged.
      return kVeskOk;
    case JournalState::kCommit:
      platform::DebugOutput(kTag, "finishing an interrupted install");
      if (!Apply(journal)) {
        RollBack(paths, &journal);
        // Even when the restore fails, the journal remains and the next run retries.
        return kVeskOk;
      }
      Finish(paths, journal);
      *installed = true;
      *restart_needed = AnyNeedsRestart(paths, journal);
      return kVeskOk;
    case JournalState::kRollback:
      platform::DebugOutput(kTag, "finishing an interrupted rollback");
      // On failure the rollback journal stays, and the next run retries.
      if (RestoreAll(paths, journal)) {
        RejectSet(paths, journal.set_folder);
        RemoveJournalAndRollback(paths);
      }
      return kVeskOk;
  }
  return kVeskError;
}

void RejectSet(const UpdatePaths& paths, const std::string& set_folder) {
  std::error_code ec;
  // Only the latest rejected set is kept.
  fs::remove_all(paths.rejected, ec);
  fs::create_directories(paths.rejected, ec);
  if (!MoveFolderContents(set_folder, paths.rejected)) {
    // What cannot be moved must not be offered again.
    EmptyFolder(set_folder);
  }
  // Entries left set_folder and arrived under local, so both folders are synced.
  SyncFolder(set_folder);
  SyncFolder(paths.local);
}

void SetInstallStepHookForTesting(InstallStepHook hook) { g_step_hook = hook; }

}  // namespace vesk::update
