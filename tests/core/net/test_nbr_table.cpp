/*
 * Exercises the neighbour table module, in which several tables share one pool of address keys. A
 * key has the same slot number in the tables that use it, and use is tracked per table. Adding to
 * a full pool first asks the policy double for a victim and otherwise falls back to the least used
 * unlocked key. Eviction calls back the tables that used the key, and these callbacks append to
 * evictions, which the tests compare as a whole. The tests therefore need fresh module state and
 * an empty evictions list when they start.
 */
#include "core/net/nbr-table.h"

#include "doubles/link/nbr_policy_double.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The padding makes an item wider than its value, so stepping from slot to slot has to use the
// full item size.
struct item {
    int value;
    int pad[3];
};

std::vector<std::string> evictions;  // "table:value" in call order

// The callback reads value, so the item must still hold its old contents at this point; clearing
// the slot first would record a zero.
void on_evict_a(nbr_table_item_t *i) { evictions.push_back("a:" + std::to_string(static_cast<item *>(i)->value)); }
void on_evict_b(nbr_table_item_t *i) { evictions.push_back("b:" + std::to_string(static_cast<item *>(i)->value)); }

NBR_TABLE(struct item, table_a);
NBR_TABLE(struct item, table_b);
NBR_TABLE(struct item, table_c);

linkaddr_t addr(int k)
{
    linkaddr_t a = {{0x02, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(k)}};
    return a;
}

class NbrTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registration order fixes the indices 0, 1 and 2. Table c has no callback, so losing one
        // of its items would leave no trace in evictions.
        ASSERT_EQ(nbr_table_register(table_a, on_evict_a), 1);
        ASSERT_EQ(nbr_table_register(table_b, on_evict_b), 1);
        ASSERT_EQ(nbr_table_register(table_c, nullptr), 1);
    }

    // Adds neighbours 1..n to table a, each item holding its number.
    static void fill_a(int n)
    {
        for (int k = 1; k <= n; k++) {
            const linkaddr_t a = addr(k);
            auto *i = static_cast<item *>(nbr_table_add_lladdr(table_a, &a, NBR_TABLE_REASON_UNDEFINED, nullptr));
            // ASSERT_NE returns from fill_a only, so the calling test continues after a failure
            // here.
            ASSERT_NE(i, nullptr) << k;
            i->value = k;
        }
    }

    // Returns null when the module refuses the add, so tests can check refusals and successes
    // through the same helper.
    static item *add(nbr_table_t *t, int k, int value)
    {
        const linkaddr_t a = addr(k);
        auto *i = static_cast<item *>(nbr_table_add_lladdr(t, &a, NBR_TABLE_REASON_RPL_DIO, nullptr));
        if (i != nullptr) {
            i->value = value;
        }
        return i;
    }

    static item *get(nbr_table_t *t, int k)
    {
        const linkaddr_t a = addr(k);
        return static_cast<item *>(nbr_table_get_from_lladdr(t, &a));
    }

    // Follows the order in which keys entered the pool, oldest first, and passes over keys that
    // table t does not use.
    static std::vector<int> values(nbr_table_t *t)
    {
        std::vector<int> v;
        for (auto *i = static_cast<item *>(nbr_table_head(t)); i != nullptr;
             i = static_cast<item *>(nbr_table_next(t, i))) {
            v.push_back(i->value);
        }
        return v;
    }
};

TEST_F(NbrTable, TablesTakeIndicesInOrderUpToEight)
{
    EXPECT_EQ(table_a->index, 0);
    EXPECT_EQ(table_b->index, 1);
    EXPECT_EQ(table_c->index, 2);
    // Three fixture tables and five of these make eight, so the sixth is refused. They are static
    // because the module keeps track of registered tables: an eviction caused by table a also
    // reaches table b.
    static nbr_table_t extra[6];
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(nbr_table_register(&extra[i], nullptr), 1);
        EXPECT_EQ(extra[i].index, 3 + i);
    }
    EXPECT_EQ(nbr_table_register(&extra[5], nullptr), 0);
}

TEST_F(NbrTable, TheKeyPoolHoldsTheNeighbourCount)
{
    fill_a(NBR_TABLE_MAX_NEIGHBORS);
    // The capacity depends on eval_legacy_log. Tests that name a fixed key after a full fill_a
    // must keep it at 8 or below to work with both sizes.
    EXPECT_EQ(NBR_TABLE_MAX_NEIGHBORS, eval_legacy_log ? 10u : 8u);
    EXPECT_EQ(add(table_a, 99, 99), nullptr);  // the policy names nothing
    // A count of one shows that filling the pool did not consult the policy; only the add beyond
    // the capacity did.
    EXPECT_EQ(nbr_policy_double::state().calls, 1);
    EXPECT_EQ(nbr_policy_double::state().last_reason, NBR_TABLE_REASON_RPL_DIO);
    std::vector<int> all;
    for (unsigned k = 1; k <= NBR_TABLE_MAX_NEIGHBORS; k++) {
        all.push_back(static_cast<int>(k));
    }
    EXPECT_EQ(values(table_a), all);
    EXPECT_TRUE(evictions.empty());
}

TEST_F(NbrTable, AddingAgainGivesTheSameItemZeroed)
{
    item *first = add(table_a, 5, 42);
    ASSERT_NE(first, nullptr);
    const linkaddr_t a = addr(5);
    // A repeated add is not a lookup: it returns the existing slot but wipes it, so 42 is gone.
    // Use the get function to keep the contents.
    auto *again = static_cast<item *>(nbr_table_add_lladdr(table_a, &a, NBR_TABLE_REASON_UNDEFINED, nullptr));
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value, 0);
}

TEST_F(NbrTable, ItemsOfOneNeighbourShareTheSlot)
{
    fill_a(3);
    item *b = add(table_b, 2, 7);
    ASSERT_NE(b, nullptr);
    // Subtracting the start of each table's storage turns the item pointers into slot numbers,
    // which must agree for the same neighbour.
    EXPECT_EQ(b - static_cast<item *>(table_b->data), get(table_a, 2) - static_cast<item *>(table_a->data));
    EXPECT_EQ(linkaddr_cmp(nbr_table_get_lladdr(table_b, b), nbr_table_get_lladdr(table_a, get(table_a, 2))), 1);
    EXPECT_EQ(get(table_b, 1), nullptr);  // table b does not use neighbour 1
    EXPECT_EQ(values(table_b), std::vector<int>{7});
}

TEST_F(NbrTable, NullAddressIsAKeyOfItsOwn)
{
    auto *n = static_cast<item *>(nbr_table_add_lladdr(table_a, nullptr, NBR_TABLE_REASON_UNDEFINED, nullptr));
    ASSERT_NE(n, nullptr);
    n->value = 1;
    EXPECT_EQ(nbr_table_get_from_lladdr(table_a, &linkaddr_null), n);
    EXPECT_EQ(nbr_table_get_from_lladdr(table_a, nullptr), n);
    EXPECT_EQ(get(table_a, 0), nullptr);  // 02:00:..:00 is a different address
    // A null pointer and linkaddr_null name the same key, so this add finds the existing item and
    // creates no second one.
    EXPECT_EQ(nbr_table_add_lladdr(table_a, &linkaddr_null, NBR_TABLE_REASON_UNDEFINED, nullptr), n);
}

TEST_F(NbrTable, PolicyChoiceIsEvictedEvenWhenLocked)
{
    fill_a(NBR_TABLE_MAX_NEIGHBORS);
    add(table_b, 3, 30);
    // Locks keep a key from the fallback choice only. The policy's answer overrides them, here
    // even with two tables holding a lock on the same key.
    ASSERT_EQ(nbr_table_lock(table_a, get(table_a, 3)), 1);
    ASSERT_EQ(nbr_table_lock(table_b, get(table_b, 3)), 1);
    item *old_slot = get(table_a, 3);
    const linkaddr_t victim = addr(3);
    nbr_policy_double::state().answer = &victim;
    int marker = 0;
    const linkaddr_t a = addr(50);
    auto *n = static_cast<item *>(nbr_table_add_lladdr(table_a, &a, NBR_TABLE_REASON_RPL_DAO, &marker));
    // The newcomer takes over the victim's slot, so an old pointer to neighbour 3 now refers to
    // neighbour 50.
    EXPECT_EQ(n, old_slot);
    EXPECT_EQ(nbr_policy_double::state().last_data, &marker);
    EXPECT_EQ(evictions, (std::vector<std::string>{"a:3", "b:30"}));
    EXPECT_EQ(get(table_a, 3), nullptr);
    EXPECT_EQ(get(table_b, 50), nullptr);  // the new neighbour starts with table a only
    // The new neighbour is the newest key and carries no stale lock.
    n->value = 50;
    EXPECT_EQ(values(table_a).back(), 50);
}

TEST_F(NbrTable, UnknownPolicyChoiceFallsBackToTheLeastUsedKey)
{
    fill_a(NBR_TABLE_MAX_NEIGHBORS);
    // Every key but 4 and 6 is used by two tables; 4 and 6 by one. The older
    // of the two goes.
    for (unsigned k = 1; k <= NBR_TABLE_MAX_NEIGHBORS; k++) {
        if (k != 4 && k != 6) {
            add(table_b, static_cast<int>(k), static_cast<int>(100 + k));
        }
    }
    // Address 77 was never added, so the policy's answer matches no key and the module has to
    // choose by itself. Table c is still empty and adds nothing to the use counts.
    const linkaddr_t stranger = addr(77);
    nbr_policy_double::state().answer = &stranger;
    ASSERT_NE(add(table_c, 70, 70), nullptr);
    EXPECT_EQ(evictions, std::vector<std::string>{"a:4"});
    EXPECT_EQ(get(table_a, 6)->value, 6);
}

TEST_F(NbrTable, KeyUsedByNoTableIsTakenFirst)
{
    fill_a(NBR_TABLE_MAX_NEIGHBORS);
    // Removing the item ends table a's use of key 7 but leaves the key in the pool with no user.
    // That makes it the cheapest victim, ahead of the older key 1.
    ASSERT_EQ(nbr_table_remove(table_a, get(table_a, 7)), 1);
    const linkaddr_t stranger = addr(77);
    nbr_policy_double::state().answer = &stranger;
    ASSERT_NE(add(table_a, 70, 70), nullptr);
    EXPECT_TRUE(evictions.empty());  // table a no longer used key 7
    EXPECT_EQ(values(table_a).size(), NBR_TABLE_MAX_NEIGHBORS);
    EXPECT_EQ(get(table_a, 1)->value, 1);
}

TEST_F(NbrTable, AllKeysLockedRefusesTheAdd)
{
    fill_a(NBR_TABLE_MAX_NEIGHBORS);
    for (unsigned k = 1; k <= NBR_TABLE_MAX_NEIGHBORS; k++) {
        // A lock from a single table is enough to exclude a key from the fallback.
        nbr_table_lock(table_a, get(table_a, static_cast<int>(k)));
    }
    const linkaddr_t stranger = addr(77);
    nbr_policy_double::state().answer = &stranger;
    EXPECT_EQ(add(table_a, 70, 70), nullptr);
    EXPECT_TRUE(evictions.empty());
    // Unlocking one lets the next add through.
    nbr_table_unlock(table_a, get(table_a, 2));
    // Key 2 is taken although key 1 is older, because it is the only one left unlocked.
    EXPECT_NE(add(table_a, 70, 70), nullptr);
    EXPECT_EQ(evictions, std::vector<std::string>{"a:2"});
}

TEST_F(NbrTable, RemovingDuringIterationContinuesWithTheNext)
{
    fill_a(5);
    std::vector<int> seen;
    for (auto *i = static_cast<item *>(nbr_table_head(table_a)); i != nullptr;
         i = static_cast<item *>(nbr_table_next(table_a, i))) {
        seen.push_back(i->value);
        if (i->value % 2 == 0) {
            // The key stays in the pool's list after the removal, so nbr_table_next can still step
            // on from this item. If the key were unlinked, the walk would lose its place after
            // item 2.
            nbr_table_remove(table_a, i);
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(values(table_a), (std::vector<int>{1, 3, 5}));
}

TEST_F(NbrTable, UpdateLladdrMovesOrMergesNeighbours)
{
    fill_a(3);
    add(table_b, 2, 22);
    const linkaddr_t two = addr(2), three = addr(3), nine = addr(9), ten = addr(10);

    EXPECT_EQ(nbr_table_update_lladdr(&ten, &nine, 1), 0);  // unknown old address
    EXPECT_EQ(nbr_table_update_lladdr(&two, &two, 1), 1);
    EXPECT_EQ(nbr_table_update_lladdr(&two, &nine, 1), 1);  // renamed, items kept
    EXPECT_EQ(get(table_a, 9)->value, 2);
    EXPECT_EQ(get(table_b, 9)->value, 22);
    EXPECT_EQ(get(table_a, 2), nullptr);

    // With a last argument of 0, a clash with an existing address changes nothing, and both
    // neighbours keep their items.
    EXPECT_EQ(nbr_table_update_lladdr(&nine, &three, 0), 0);  // duplicate kept
    EXPECT_EQ(get(table_a, 9)->value, 2);
    // The result is 0 here too, although the pool changes: the neighbour being renamed is evicted,
    // and the one that already had the address survives with value 3.
    EXPECT_EQ(nbr_table_update_lladdr(&nine, &three, 1), 0);  // duplicate evicted
    EXPECT_EQ(evictions, (std::vector<std::string>{"a:2", "b:22"}));
    EXPECT_EQ(get(table_a, 9), nullptr);
    EXPECT_EQ(get(table_a, 3)->value, 3);
    // The evicted key's slot is free again: the pool holds a full set anew.
    int added = 0;
    // The loop ends because the policy names no victim, so the first add to a full pool returns
    // null. Keys 1 and 3 are left, so a capacity of 8 allows 8 - 2 = 6 adds, for k = 20 to 25.
    for (int k = 20; add(table_a, k, k) != nullptr; k++) {
        added++;
    }
    EXPECT_EQ(added, static_cast<int>(NBR_TABLE_MAX_NEIGHBORS) - 2);
}

TEST_F(NbrTable, NullOrForeignItemsAreRefused)
{
    fill_a(2);
    item outside{};
    item *inside = get(table_a, 1);
    // One byte past the start of an item still lies inside the table's storage, so a range check
    // alone would accept it. The pointer must also fall on an item boundary.
    auto *misaligned = reinterpret_cast<item *>(reinterpret_cast<uint8_t *>(inside) + 1);
    for (void *bad : {static_cast<void *>(&outside), static_cast<void *>(misaligned),
                      static_cast<void *>(nullptr)}) {
        EXPECT_EQ(nbr_table_remove(table_a, bad), 0);
        EXPECT_EQ(nbr_table_lock(table_a, bad), 0);
        EXPECT_EQ(nbr_table_unlock(table_a, bad), 0);
        EXPECT_EQ(nbr_table_get_lladdr(table_a, bad), nullptr);
        EXPECT_EQ(nbr_table_next(table_a, bad), nullptr);
    }
    EXPECT_EQ(nbr_table_remove(nullptr, inside), 0);
    EXPECT_EQ(nbr_table_get_lladdr(nullptr, inside), nullptr);
    EXPECT_EQ(nbr_table_head(nullptr), nullptr);
    EXPECT_EQ(nbr_table_add_lladdr(nullptr, nullptr, NBR_TABLE_REASON_UNDEFINED, nullptr), nullptr);
    // A table that was never registered would share table a's bit.
    static struct item unregistered_mem[NBR_TABLE_MAX_NEIGHBORS];
    static nbr_table_t unregistered = {0, sizeof(struct item), nullptr, unregistered_mem};
    const linkaddr_t one = addr(1);
    // Table a uses address 1 under the same index 0, so a check of the index alone would find an
    // entry. The module has to recognise the table itself.
    EXPECT_EQ(nbr_table_add_lladdr(&unregistered, &one, NBR_TABLE_REASON_UNDEFINED, nullptr), nullptr);
    EXPECT_EQ(nbr_table_get_from_lladdr(&unregistered, &one), nullptr);
    EXPECT_EQ(nbr_table_head(&unregistered), nullptr);
    EXPECT_EQ(nbr_table_remove(&unregistered, &unregistered_mem[0]), 0);
    // None of the refused calls may have disturbed the items of table a.
    EXPECT_EQ(values(table_a), (std::vector<int>{1, 2}));
}

} // namespace
