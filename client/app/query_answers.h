// The answers of the overlay queries: what the client knows of one path of
// one of its drives, for the overlay icons of the shell extension.
#ifndef VESK_CLIENT_APP_QUERY_ANSWERS_H_
#define VESK_CLIENT_APP_QUERY_ANSWERS_H_

#include <cstdint>
#include <string_view>

namespace vesk::client {

// Query 22: 0 or 1 for `kind` (platform::OverlayKind) of the full drive path
// `path` ("X:\..."). 0 for a drive that is not mounted, a path without a
// node, or an unknown kind. Reads the tree under a pass of the drive's
// request gate and its tree lock.
int32_t AnswerPathQuery(std::u16string_view path, int64_t kind);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_QUERY_ANSWERS_H_
