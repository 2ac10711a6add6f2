// Where the user keeps documents, and where crash dumps go.
#ifndef VESK_PLATFORM_DOCUMENTS_FOLDER_H_
#define VESK_PLATFORM_DOCUMENTS_FOLDER_H_

#include <string>

namespace vesk::platform {

// The user's documents folder: XDG_DOCUMENTS_DIR of the user's
// user-dirs.dirs ($XDG_CONFIG_HOME, else ~/.config), else ~/Documents.
// False when not even the home folder is known. The folder may not exist.
bool GetMyDocumentsFolder(std::string* folder);

// The folder for crash dumps: $VESK_DUMP_DIR when set (tests, or a user who
// wants them elsewhere), else the documents folder. False when neither is known.
bool GetCrashDumpFolder(std::string* folder);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DOCUMENTS_FOLDER_H_
