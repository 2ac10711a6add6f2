/*
 * Maps client drive paths to folders under a letter's mount: SplitDrivePath checks each part and
 * joins the parts with '/', and LocalPathOf puts the mount point from MountPointOfDrive in front.
 */
#include "driver/drive_paths.h"

#include "driver/drive_names.h"
#include "platform/drive_mounts.h"

namespace vesk::driver {

std::string MountPointOfDrive(uint32_t drive) {
  if (drive >= kDriveLetters) return {};
  return platform::DriveRootPath(static_cast<char>('A' + drive));
}

bool SplitDrivePath(std::u16string_view path, uint32_t* drive, std::string* relative) {
  relative->clear();
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return false;
  char16_t letter = path[0];
  // Lower-case letters are folded by subtracting 0x20, so "c:\" gives index 2 just like "C:\".
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 0x20);
  if (letter < u'A' || letter > u'Z') return false;
  *drive = letter - u'A';
  std::u16string_view rest = path.substr(3);
  // One trailing separator names the same item ("X:\a\" is "X:\a").
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(u'\\'), rest.size());
    std::string part;
    std::u16string checked;
    // Each part makes a round trip, UTF-16 to UTF-8 and back through the name check, so '/', "."
    // and ".." never reach the joined path.
    if (!DriveNameToUtf8(rest.substr(0, end), &part) || DriveNameFromUtf8(part, &checked) != 0) {
      relative->clear();
      return false;
    }
    if (!relative->empty()) relative->push_back('/');
    *relative += part;
    // A separator at the very end after a part would leave an empty part.
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
    // A separator with nothing after it means a second one at the end: "X:\a\\" trims to "a\",
    // splits off "a" and is refused here.
    if (rest.empty()) {
      relative->clear();
      return false;
    }
  }
  return true;
}

bool LocalPathOf(std::u16string_view path, uint32_t* drive, std::string* local) {
  std::string relative;
  if (!SplitDrivePath(path, drive, &relative)) return false;
  *local = MountPointOfDrive(*drive);
  if (local->empty()) return false;
  if (!relative.empty()) *local += "/" + relative;
  return true;
}

}  // namespace vesk::driver
