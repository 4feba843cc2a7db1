/*
 * Tests the intrusive doubly linked list. Each item embeds a list_node, and list_entry maps a node
 * back to its item using the node's offset kOff. The fixture gives a fresh head and six items
 * valued 0 to 5. expect() reads the list forward and backward and runs list_check_links, so each
 * step is checked through both kinds of link. Broken links and deleting from an empty list are
 * shown to end the process with a message.
 */
#include "libpal/basic/list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

struct item {
  int value;
  list_node node;
};
// Offset of the link inside item, passed to every call that maps between a node and its item.
constexpr size_t kOff = offsetof(item, node);

std::vector<int> values(list_node* h) {
  std::vector<int> out;
  // The 100-entry cap stops the read if a broken list never returns to the head.
  for (list_node* n = h->next; n != h && out.size() < 100; n = n->next)
    out.push_back(static_cast<item*>(list_entry(n, kOff))->value);
  return out;
}

std::vector<int> values_backward(list_node* h) {
  std::vector<int> out;
  for (list_node* n = h->prev; n != h && out.size() < 100; n = n->prev)
    out.insert(out.begin(), static_cast<item*>(list_entry(n, kOff))->value);
  return out;
}

struct fixture : ::testing::Test {
  list_node h;
  item it[6];
  void SetUp() override {
    list_init_head(&h);
    for (int i = 0; i < 6; ++i) it[i].value = i;
  }
  void expect(std::vector<int> want) {
    EXPECT_EQ(values(&h), want);
    EXPECT_EQ(values_backward(&h), want);
    // An intact list returns its head.
    EXPECT_EQ(list_check_links(&h, "test"), &h);
  }
};

}  // namespace

using List = fixture;

TEST_F(List, EmptyListHasNoEntries) {
  EXPECT_EQ(list_is_empty(&h), 1);
  EXPECT_EQ(list_first_entry(&h, kOff), nullptr);
  EXPECT_EQ(list_last_entry(&h, kOff), nullptr);
  EXPECT_EQ(list_pop_first(&h, kOff), nullptr);
  EXPECT_EQ(list_check_links(&h, nullptr), &h);
}

TEST_F(List, InsertsKeepTheirPlaces) {
  list_add_back(&h, &it[1].node);
  list_add_front(&h, &it[0].node);
  list_add_back(&h, &it[3].node);
  // Places 2 before 3 and then 4 after 3, relative to a node already linked.
  list_insert_before(&h, &it[3].node, &it[2].node);
  list_insert_after(&h, &it[3].node, &it[4].node);
  expect({0, 1, 2, 3, 4});
  EXPECT_EQ(list_is_empty(&h), 0);
  EXPECT_EQ(list_first_entry(&h, kOff), &it[0]);
  EXPECT_EQ(list_last_entry(&h, kOff), &it[4]);
  // The head itself maps to null, not to an item.
  EXPECT_EQ(list_entry_or_null(&h, &h, kOff), nullptr);
  EXPECT_EQ(list_entry_or_null(&h, h.next, kOff), &it[0]);
  EXPECT_EQ(list_node_of(&it[2], kOff), &it[2].node);
}

TEST_F(List, UnlinkReplacePop) {
  for (int i = 0; i < 4; ++i) list_add_back(&h, &it[i].node);
  list_del_from(&h, &it[1].node);
  expect({0, 2, 3});
  // 5 takes 2's place in the list, and 2 leaves it.
  list_replace(&it[2].node, &it[5].node);
  expect({0, 5, 3});
  // Unlinking with init leaves the node pointing to itself on both sides.
  list_unlink_init(&it[3].node);
  EXPECT_EQ(it[3].node.next, &it[3].node);
  EXPECT_EQ(it[3].node.prev, &it[3].node);
  expect({0, 5});
  EXPECT_EQ(list_pop_first(&h, kOff), &it[0]);
  expect({5});
  list_unlink(&it[5].node);
  EXPECT_EQ(list_is_empty(&h), 1);
}

TEST_F(List, MovesWholeLists) {
  list_node other;
  list_init_head(&other);
  list_add_back(&h, &it[2].node);
  list_add_back(&h, &it[3].node);
  list_add_back(&other, &it[0].node);
  list_add_back(&other, &it[1].node);
  // Splices other's entries in ahead of h's and leaves other empty.
  list_move_to_front(&h, &other);
  EXPECT_EQ(list_is_empty(&other), 1);
  expect({0, 1, 2, 3});
  list_add_back(&other, &it[4].node);
  list_add_back(&other, &it[5].node);
  list_move_to_back(&h, &other);
  expect({0, 1, 2, 3, 4, 5});
  list_move_to_back(&h, &other);  // empty source: nothing moves
  expect({0, 1, 2, 3, 4, 5});
}

TEST_F(List, BrokenBackLinkIsFound) {
  for (int i = 0; i < 3; ++i) list_add_back(&h, &it[i].node);
  EXPECT_EQ(list_check_node(&it[1].node, nullptr), &it[1].node);
  // Points 2's prev at 0 while 1's next still points at 2.
  it[2].node.prev = &it[0].node;
  EXPECT_EQ(list_check_links(&h, nullptr), nullptr);
  // A check of node 0 reports the break too.
  EXPECT_EQ(list_check_node(&it[0].node, nullptr), nullptr);
  // Given a name, the check aborts, and the message gives the node's position in the list, 2.
  EXPECT_DEATH(list_check_links(&h, "walk"), "walk: prev corrupt in node 0x[0-9a-f]+ \\(2\\) of 0x");
}

TEST_F(List, DeletingFromAnEmptyListStops) {
  // Deleting from an empty list trips an assert that ends the process.
  EXPECT_DEATH(list_del_from(&h, &it[0].node), "expr\\[!list_empty\\(h\\)\\]: assert failed");
}
