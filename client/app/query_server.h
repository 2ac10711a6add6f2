// The query server: the thread that answers the overlay handlers' queries
// on the drive-and-query channel, one at a time.
#ifndef VESK_CLIENT_APP_QUERY_SERVER_H_
#define VESK_CLIENT_APP_QUERY_SERVER_H_

#include <functional>

#include "client/app/shell_channel_objects.h"
#include "platform/shell_channels.h"

namespace vesk::client {

// Answers the query in `query` (the caller holds the channel's mutex):
// codes 20 and 21 answer 0, code 22 answers AnswerPathQuery (0 for a path
// without its NUL in the block), other codes write nothing. The code is set
// to 0 afterwards, so a second wake-up for the same block writes nothing.
// True when the answer event is to be set (a query was there).
bool AnswerOverlayQuery(platform::OverlayQueryBlock* query);

// Serves `channel` until `stop_requested` returns true (looked at least once
// per kServerPollMs). The channel's objects stay open and mapped when it
// ends: the drive records in the same area are written until the process
// ends.
void QueryServerThread(QueryChannelObjects* channel, const std::function<bool()>& stop_requested);

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_QUERY_SERVER_H_
