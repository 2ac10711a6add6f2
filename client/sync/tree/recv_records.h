// The checked records of a received file list: every file of a tree answer
// or a pushed tree becomes one RecvTreeRecord, unless its name or GUID could
// not stand in a container (such a file, and with it everything below it,
// stays out of the tree).
#ifndef VESK_CLIENT_SYNC_RECV_RECORDS_H_
#define VESK_CLIENT_SYNC_RECV_RECORDS_H_

#include <cstddef>
#include <vector>

#include "client/sync/tree/recv_tree.h"
#include "proto/VeskCmd.pb.h"

namespace vesk::client {

// The record of one received file: the name from UTF-8, the creation time
// from Unix seconds to a FILETIME (all four times take it), the GUID from
// its dashed text. False, with the record unchanged, for a GUID that does
// not parse or a name that IsValidEntryName refuses (but the root's, which
// is never used).
bool MakeRecvTreeRecord(const VeskFile& file, RecvTreeRecord* record);

// Appends one record per acceptable file of `files` to `records`, in list
// order. Each refused file is logged and counted in *skipped (when given);
// nothing below it can be reached from the root any more.
void MakeRecvTreeRecords(const google::protobuf::RepeatedPtrField<VeskFile>& files,
                         std::vector<RecvTreeRecord>* records, size_t* skipped);

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_RECV_RECORDS_H_
