// A whole file read with a few large reads. The tests read drive files and
// logs of many MiB again and again while they wait; a character-at-a-time
// stream read costs many times more, all the more under a sanitizer, and
// through a drive each small read is one request to the client serving it.
#ifndef VESK_TESTS_SCENARIO_WHOLE_FILE_H_
#define VESK_TESTS_SCENARIO_WHOLE_FILE_H_

#include <string>

namespace vesk::scenario {

// The bytes of the file at `path` in *bytes; false with errno set when it
// cannot be opened or a read fails (*bytes then holds what was read).
// *opened (when given) tells whether the open succeeded.
bool ReadWholeFile(const std::string& path, std::string* bytes, bool* opened = nullptr);

}  // namespace vesk::scenario

#endif  // VESK_TESTS_SCENARIO_WHOLE_FILE_H_
