// The named objects of the two shell channels, as the client's servers
// create and hold them. Once made they are never closed: a record writer may
// use the drive-and-query area until the process ends.
#ifndef VESK_CLIENT_APP_SHELL_CHANNEL_OBJECTS_H_
#define VESK_CLIENT_APP_SHELL_CHANNEL_OBJECTS_H_

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "util/result_code.h"

namespace vesk::client {

struct CommandChannelObjects {
  platform::NamedMutex mutex;
  platform::NamedEvent event;  // a command block has been written
  platform::NamedMapping mapping;
};

struct QueryChannelObjects {
  platform::NamedMutex mutex;
  platform::NamedEvent posted;    // a query has been posted
  platform::NamedEvent answered;  // its answer is in the block
  platform::NamedMutex poster_lock;
  platform::NamedMapping mapping;
};

// Creates (or opens the live) objects of each channel.
[[nodiscard]] ResultCode CreateCommandChannel(CommandChannelObjects* out);
[[nodiscard]] ResultCode CreateQueryChannel(QueryChannelObjects* out);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_SHELL_CHANNEL_OBJECTS_H_
