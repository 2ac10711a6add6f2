// RWLock: the record of the recursive reader-writer lock (see vesk_util.h
// for its operations). The caller owns the storage; InitRWLock prepares it.
#ifndef VESK_UTIL_RW_LOCK_H_
#define VESK_UTIL_RW_LOCK_H_

// Placeholder: the utility library defines the record here.
struct RWLock;

#endif  // VESK_UTIL_RW_LOCK_H_
