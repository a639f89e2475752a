/*
 * Checks a singly linked list whose link is stored in the records themselves. The fixture links
 * three records, a, b and c, and contents() turns the current order into a string such as "abc" to
 * compare. Since a record has just one link, adding it a second time has to move it, which the
 * parameterised cases check for both ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/lib/list.h"

namespace {

// The link has to be the first member: the list functions get records as void pointers and use
// their start as the link.
struct item {
  struct item* next;
  char name;
};

// The list outlives each test while its records belong to the fixture object. SetUp() therefore
// empties it before linking new records, or it would still point at destroyed ones.
LIST(items);

class ListTest : public ::testing::Test {
protected:
  // outsider is not put in the list although its link points at a. Its link alone would make it
  // look like a member, so removal has to go by the list's own chain.
  item a{nullptr, 'a'}, b{nullptr, 'b'}, c{nullptr, 'c'}, outsider{&a, 'x'};

  void SetUp() override {
    list_init(items);
    list_add(items, &a);
    list_add(items, &b);
    list_add(items, &c);
  }
  static std::string contents() {
    std::string s;
    for (auto* i = static_cast<item*>(list_head(items)); i != nullptr;
         i = static_cast<item*>(list_item_next(i))) {
      s += i->name;
    }
    return s;
  }
};

TEST_F(ListTest, AddAppendsAndHeadTailLengthAgree) {
  EXPECT_EQ(contents(), "abc");
  EXPECT_EQ(list_head(items), &a);
  EXPECT_EQ(list_tail(items), &c);
  EXPECT_EQ(list_length(items), 3);
  EXPECT_EQ(c.next, nullptr);
}

struct MoveCase {
  const char* name;
  void (*op)(list_t, void*);
  char which;
  const char* expected;
};

class ListMove : public ListTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ListMove, MovesInsteadOfDuplicating) {
  item* const target = GetParam().which == 'a' ? &a : GetParam().which == 'b' ? &b : &c;
  GetParam().op(items, target);
  EXPECT_EQ(contents(), GetParam().expected);
  EXPECT_EQ(list_length(items), 3);
}

// An existing record is unlinked first and then put in place: adding a to "abc" leaves "bc" and
// then gives "bca", while pushing c gives "cab".
INSTANTIATE_TEST_SUITE_P(Cases, ListMove,
                         ::testing::Values(MoveCase{"AddHeadGoesToTail", list_add, 'a', "bca"},
                                           MoveCase{"AddMiddleGoesToTail", list_add, 'b', "acb"},
                                           MoveCase{"AddTailStays", list_add, 'c', "abc"},
                                           MoveCase{"PushTailGoesToHead", list_push, 'c', "cab"},
                                           MoveCase{"PushHeadStays", list_push, 'a', "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListTest, RemoveUnlinksAndClearsNext) {
  list_remove(items, &b);
  EXPECT_EQ(contents(), "ac");
  EXPECT_EQ(b.next, nullptr);
  list_remove(items, &a);
  list_remove(items, &c);
  EXPECT_EQ(list_head(items), nullptr);
  EXPECT_EQ(list_tail(items), nullptr);
  EXPECT_EQ(list_length(items), 0);
}

TEST_F(ListTest, RemoveOfARecordNotInTheListTouchesNothing) {
  list_remove(items, &outsider);
  EXPECT_EQ(contents(), "abc");
  EXPECT_EQ(outsider.next, &a);
}

// Taking the head and the tail leaves b. c then goes in behind b, and a null predecessor puts a at
// the head, which restores "abc".
TEST_F(ListTest, PopChopAndInsert) {
  EXPECT_EQ(list_pop(items), &a);
  EXPECT_EQ(list_chop(items), &c);
  EXPECT_EQ(contents(), "b");
  list_insert(items, &b, &c);
  list_insert(items, nullptr, &a);
  EXPECT_EQ(contents(), "abc");
  list_init(items);
  EXPECT_EQ(list_pop(items), nullptr);
  EXPECT_EQ(list_chop(items), nullptr);
  EXPECT_EQ(list_item_next(nullptr), nullptr);
}

// The list handle points at a head stored in the same object, so it is usable only after
// LIST_STRUCT_INIT, and a plain copy of the struct would still refer to the original's head.
struct holder {
  LIST_STRUCT(members);
};

TEST(ListStruct, MemberListWorksLikeAFileList) {
  holder h;
  LIST_STRUCT_INIT(&h, members);
  item x{nullptr, 'x'};
  list_add(h.members, &x);
  EXPECT_EQ(list_head(h.members), &x);
  EXPECT_EQ(list_length(h.members), 1);
}

} // namespace
