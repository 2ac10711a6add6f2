// Folder operations of staging and installing, on std::filesystem. Moves
// rename where they can and copy then delete across file systems. None
// follows a symbolic link: a link is moved or deleted as the link itself.
#ifndef VESK_UPDATE_FOLDER_OPS_H_
#define VESK_UPDATE_FOLDER_OPS_H_

#include <string>

namespace vesk::update {

// True when `folder` is missing or holds nothing.
bool FolderIsEmpty(const std::string& folder);
// Deletes everything in `folder` (which stays). False when something stayed.
bool EmptyFolder(const std::string& folder);
// Moves everything in `from` into `to` (created if missing), replacing what
// has the same name there. False when something could not be moved.
bool MoveFolderContents(const std::string& from, const std::string& to);
// Makes the folder's entries (created, renamed, removed) durable.
bool SyncFolder(const std::string& folder);

}  // namespace vesk::update

#endif  // VESK_UPDATE_FOLDER_OPS_H_
