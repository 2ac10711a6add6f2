// The intrusive doubly linked list on which every in-memory queue and list of
// the client rests. A record joins a list through a ListEntry that sits first
// in it; the list head is a bare ListEntry.
//
// Invariants: an empty list is a head whose next and prev point to itself; an
// entry that has been unlinked points to itself both ways. No operation
// allocates or locks: the owner of a list guards it with its own lock.
#ifndef VESK_CLIENT_SYNC_INTRUSIVE_LIST_H_
#define VESK_CLIENT_SYNC_INTRUSIVE_LIST_H_

namespace vesk::client {

struct ListEntry {
  ListEntry* next;
  ListEntry* prev;
};

// Makes `head` an empty list (also makes a lone entry point to itself).
inline void ListInit(ListEntry* head) {
  head->next = head;
  head->prev = head;
}

inline bool ListIsEmpty(const ListEntry* head) { return head->next == head; }

// Links `entry` right after `head`; returns `entry`.
inline ListEntry* ListInsertHead(ListEntry* head, ListEntry* entry) {
  ListEntry* first = head->next;
  entry->next = first;
  entry->prev = head;
  first->prev = entry;
  head->next = entry;
  return entry;
}

// Links `entry` right before `head` (at the end of the list).
inline void ListInsertTail(ListEntry* head, ListEntry* entry) {
  ListEntry* last = head->prev;
  entry->next = head;
  entry->prev = last;
  last->next = entry;
  head->prev = entry;
}

// Unlinks `entry` from whatever list holds it and makes it point to itself.
// Returns true when the list it left is now empty.
inline bool ListRemoveEntry(ListEntry* entry) {
  ListEntry* next = entry->next;
  ListEntry* prev = entry->prev;
  prev->next = next;
  next->prev = prev;
  ListInit(entry);
  return next == prev;
}

// Unlinks and returns the entry after `head`; on an empty list returns `head`
// itself, so callers test for emptiness or stop when the head comes back.
inline ListEntry* ListRemoveHead(ListEntry* head) {
  ListEntry* entry = head->next;
  if (entry != head) ListRemoveEntry(entry);
  return entry;
}

// The same for the entry before `head` (the end of the list).
inline ListEntry* ListRemoveTail(ListEntry* head) {
  ListEntry* entry = head->prev;
  if (entry != head) ListRemoveEntry(entry);
  return entry;
}

}  // namespace vesk::client

#endif  // VESK_CLIENT_SYNC_INTRUSIVE_LIST_H_
