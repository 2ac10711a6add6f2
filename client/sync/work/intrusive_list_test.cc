/*
 * Checks the intrusive list through small Node records whose link sits first, so an entry pointer
 * can be cast back to its Node. Head insertion with head removal gives last-in first-out order,
 * and tail insertion gives first-in first-out order. Removing from an empty list hands back the
 * head. Each check reads the list through Values, which walks both directions and requires them to
 * agree.
 */
#include "client/sync/work/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::client {
namespace {

// links must stay the first member: Values and the list casts turn a ListEntry* straight into a
// Node*.
struct Node {
  ListEntry links;
  int value;
};

std::vector<int> Values(ListEntry* head) {
  std::vector<int> out;
  for (ListEntry* e = head->next; e != head; e = e->next) {
    out.push_back(reinterpret_cast<Node*>(e)->value);
  }
  // The back links must describe the same list.
  std::vector<int> back;
  for (ListEntry* e = head->prev; e != head; e = e->prev) {
    // Inserting at the front turns the tail-to-head walk back into head-to-tail order, so the two
    // vectors compare directly.
    back.insert(back.begin(), reinterpret_cast<Node*>(e)->value);
  }
  EXPECT_EQ(out, back);
  return out;
}

TEST(IntrusiveListTest, InsertHeadAndRemoveHeadIsAStack) {
  ListEntry head;
  ListInit(&head);
  Node n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Node& node : n) EXPECT_EQ(ListInsertHead(&head, &node.links), &node.links);
  EXPECT_EQ(Values(&head), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(ListRemoveHead(&head), &n[2].links);
  EXPECT_EQ(ListRemoveHead(&head), &n[1].links);
  EXPECT_EQ(Values(&head), (std::vector<int>{1}));
}

TEST(IntrusiveListTest, InsertTailAndRemoveHeadIsFirstInFirstOut) {
  ListEntry head;
  ListInit(&head);
  Node n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Node& node : n) ListInsertTail(&head, &node.links);
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ListRemoveHead(&head), &n[0].links);
  EXPECT_EQ(ListRemoveTail(&head), &n[2].links);
  EXPECT_EQ(Values(&head), (std::vector<int>{2}));
}

TEST(IntrusiveListTest, RemovingFromAnEmptyListReturnsTheHead) {
  ListEntry head;
  ListInit(&head);
  EXPECT_TRUE(ListIsEmpty(&head));
  EXPECT_EQ(ListRemoveHead(&head), &head);
  EXPECT_EQ(ListRemoveTail(&head), &head);
  EXPECT_TRUE(ListIsEmpty(&head));
}

TEST(IntrusiveListTest, RemoveEntryTellsWhenTheListBecameEmpty) {
  ListEntry head;
  ListInit(&head);
  Node a{{}, 1};
  Node b{{}, 2};
  ListInsertTail(&head, &a.links);
  ListInsertTail(&head, &b.links);

  // After a leaves, its neighbours are b and the head, which differ, so the result is false.
  EXPECT_FALSE(ListRemoveEntry(&a.links));
  EXPECT_EQ(Values(&head), (std::vector<int>{2}));
  // An unlinked entry points to itself both ways.
  EXPECT_EQ(a.links.next, &a.links);
  EXPECT_EQ(a.links.prev, &a.links);

  // Now both neighbours are the head itself, so next == prev and the result is true.
  EXPECT_TRUE(ListRemoveEntry(&b.links));
  EXPECT_TRUE(ListIsEmpty(&head));
  EXPECT_EQ(head.prev, &head);
}

TEST(IntrusiveListTest, RemoveEntryInTheMiddleKeepsTheNeighboursLinked) {
  ListEntry head;
  ListInit(&head);
  Node n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Node& node : n) ListInsertTail(&head, &node.links);
  EXPECT_FALSE(ListRemoveEntry(&n[1].links));
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace vesk::client
