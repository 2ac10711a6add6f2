// The address chain of an inode: its address entries (FileAdEntry for a
// file, DirAdEntry for a directory) linked both ways in block order, from
// first_address to last_address, address_count of them; cursor is where
// the last walk stopped.
#ifndef VESK_CORE_CHAIN_H_
#define VESK_CORE_CHAIN_H_

#include <cassert>
#include <cstdint>

#include "core/container.h"
#include "core/records.h"

namespace vesk::core {

inline FileAdEntry* AddressEntry(const Container& c, FileAdEntry*, uint32_t n) {
  return c.file_ad(n);
}
inline DirAdEntry* AddressEntry(const Container& c, DirAdEntry*, uint32_t n) { return c.dir_ad(n); }

// Links entry `n` of `r`'s table (Entry: FileAdEntry or DirAdEntry) after the
// chain's last entry as its next block. The entry's data block and flags
// are the caller's; the entry is complete before the chain reaches it.
template <typename Entry>
void AppendToChain(const Container& c, InodeRecord* r, uint32_t n) {
  Entry* const kind = nullptr;
  Entry* e = AddressEntry(c, kind, n);
  // Entry 0 is never used: a link of 0 ends the chain.
  assert(n != 0);
  // Only the last entry ends the chain; a broken link would cut it.
  assert(r->address_count == 0 || AddressEntry(c, kind, r->last_address)->next == 0);
  e->previous = r->address_count == 0 ? 0 : r->last_address;
  e->next = 0;
  e->block_number = r->address_count;
  if (r->address_count == 0) {
    r->first_address = n;
    r->cursor = n;
  } else {
    AddressEntry(c, kind, r->last_address)->next = n;
  }
  r->last_address = n;
  ++r->address_count;
}

}  // namespace vesk::core

#endif  // VESK_CORE_CHAIN_H_
