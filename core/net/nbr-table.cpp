/*
 * Keeps neighbour addresses in a fixed pool of keys, where a key's position in the pool is also
 * the index of its item in each table's data array. A lookup walks the key list to turn an address
 * into that index, then tests the table's bit in used_map to see whether the item exists. Adding
 * an unknown address takes a free key or evicts one, and eviction notifies the tables using it
 * through their callbacks. Tables must be registered first, because registration assigns the bit.
 * Removing an item only clears bits; its key stays listed until evicted.
 */
#include "core/net/nbr-table.h"

#include "core/lib/list.h"
#include "core/lib/memb.h"

#include <bit>
#include <cstring>

namespace {

constexpr int N = NBR_TABLE_MAX_NEIGHBORS;
static_assert(NBR_TABLE_MAX_TABLES <= 8, "one bit per table in a byte map");

MEMB(neighbor_addr_mem, nbr_table_key_t, NBR_TABLE_MAX_NEIGHBORS);
LIST(nbr_table_keys);

// Bit t of used_map[i] says that table t holds an item for key i.
uint8_t used_map[NBR_TABLE_MAX_NEIGHBORS];
// A nonzero byte hides the key from the fallback eviction search. Each table has its own bit, so
// one table's unlock leaves another's lock in place.
uint8_t locked_map[NBR_TABLE_MAX_NEIGHBORS];
nbr_table_t *all_tables[NBR_TABLE_MAX_TABLES];
unsigned num_tables;

// Out-of-range indexes, including the -1 of a failed lookup, become null, so the index helpers can
// be chained without a check in between.
nbr_table_key_t *key_from_index(int i)
{
    return i < 0 || i >= N ? nullptr : static_cast<nbr_table_key_t *>(neighbor_addr_mem.mem) + i;
}

int index_from_key(const nbr_table_key_t *key)
{
    if (key == nullptr) {
        return -1;
    }
    const auto i = key - static_cast<const nbr_table_key_t *>(neighbor_addr_mem.mem);
    return i < 0 || i >= N ? -1 : static_cast<int>(i);
}

// Only registered tables own a bit in the maps; any other would alias one.
bool registered(const nbr_table_t *table)
{
    return table != nullptr && table->index >= 0 && static_cast<unsigned>(table->index) < num_tables &&
           all_tables[table->index] == table;
}

// The slot of an item, or -1 for an item that is not one of the table's.
int index_from_item(const nbr_table_t *table, const void *item)
{
    if (!registered(table) || item == nullptr || table->item_size <= 0) {
        return -1;
    }
    const auto offset = static_cast<const uint8_t *>(item) - static_cast<const uint8_t *>(table->data);
    // Only the exact start of an item is accepted: with 12-byte items, offset 36 is slot 3, while
    // offset 40 leaves a remainder and is refused.
    if (offset < 0 || offset % table->item_size != 0 || offset / table->item_size >= N) {
        return -1;
    }
    return static_cast<int>(offset / table->item_size);
}

nbr_table_item_t *item_from_index(const nbr_table_t *table, int i)
{
    if (table == nullptr || i < 0 || i >= N) {
        return nullptr;
    }
    return static_cast<uint8_t *>(table->data) + i * table->item_size;
}

// Meaningful for a registered table only: index 3 gives 0x08.
uint8_t bit(const nbr_table_t *table)
{
    return static_cast<uint8_t>(1u << table->index);
}

// Accepts a negative index, so a lookup result can be passed in unchecked.
bool uses(const nbr_table_t *table, int i)
{
    return i >= 0 && (used_map[i] & bit(table)) != 0;
}

int index_from_lladdr(const linkaddr_t *lladdr)
{
    // A null address stands for linkaddr_null, which can have a key of its own.
    const linkaddr_t *a = lladdr != nullptr ? lladdr : &linkaddr_null;
    for (auto *key = static_cast<nbr_table_key_t *>(list_head(nbr_table_keys)); key != nullptr;
         key = key->next) {
        if (linkaddr_cmp(&key->lladdr, a)) {
            return index_from_key(key);
        }
    }
    return -1;
}

// Tells every table that used the key, in index order, then drops the key
// from the list. The slot itself stays allocated for reuse by the caller.
void evict(int i)
{
    for (unsigned t = 0; t < NBR_TABLE_MAX_TABLES; t++) {
        nbr_table_t *table = all_tables[t];
        // The bits are still set and the key is still listed at this point, so a callback can
        // still find the item by its address.
        if (table != nullptr && table->callback != nullptr && uses(table, i)) {
            table->callback(item_from_index(table, i));
        }
    }
    used_map[i] = 0;
    locked_map[i] = 0;
    list_remove(nbr_table_keys, key_from_index(i));
}

// The unlocked key used by the fewest tables, oldest first on a tie; -1 if
// every key is locked.
int least_used_unlocked()
{
    int best = -1;
    // One more than the eight bits a map byte can hold, so the first unlocked key always becomes a
    // candidate.
    int best_count = 9;
    for (auto *key = static_cast<nbr_table_key_t *>(list_head(nbr_table_keys)); key != nullptr;
         key = key->next) {
        const int i = index_from_key(key);
        if (i < 0 || locked_map[i] != 0) {
            continue;
        }
        const int count = std::popcount(used_map[i]);
        // Evicting a key without users costs no table an item, so the search ends here.
        // nbr_table_remove leaves such keys behind.
        if (count == 0) {
            return i;
        }
        // Strictly less keeps the earlier key on a tie: use counts of 3, 1, 1 pick the second key.
        if (count < best_count) {
            best = i;
            best_count = count;
        }
    }
    return best;
}

// A key slot for a new neighbour: a free one, or one evicted to make room.
int take_key(nbr_table_reason_t reason, void *data)
{
    auto *key = static_cast<nbr_table_key_t *>(memb_alloc(&neighbor_addr_mem));
    if (key != nullptr) {
        const int i = index_from_key(key);
        if (i >= 0) {
            used_map[i] = 0;
            locked_map[i] = 0;
        }
        return i;
    }
    // With the pool full, the policy can veto the addition by returning null, even if unlocked
    // keys exist.
    const linkaddr_t *removable = rpl_nbr_policy_find_removable(reason, data);
    if (removable == nullptr) {
        return -1;
    }
    int victim = index_from_lladdr(removable);
    if (victim >= 0) {
        // The policy's choice goes even when some table has locked it.
        locked_map[victim] = 0;
    } else {
        // The policy named an address that has no key, so the cheapest unlocked key goes instead.
        victim = least_used_unlocked();
        if (victim < 0) {
            return -1;
        }
    }
    evict(victim);
    return victim;
}

} // namespace

int nbr_table_register(nbr_table_t *table, nbr_table_callback *callback)
{
    if (table == nullptr || num_tables >= NBR_TABLE_MAX_TABLES) {
        return 0;
    }
    table->index = static_cast<int>(num_tables);
    table->callback = callback;
    all_tables[num_tables++] = table;
    return 1;
}

nbr_table_item_t *nbr_table_head(nbr_table_t *table)
{
    if (!registered(table)) {
        return nullptr;
    }
    for (auto *key = static_cast<nbr_table_key_t *>(list_head(nbr_table_keys)); key != nullptr;
         key = key->next) {
        const int i = index_from_key(key);
        if (uses(table, i)) {
            return item_from_index(table, i);
        }
    }
    return nullptr;
}

// Continues from the item's key and ignores its used bit, so the current item may be removed
// during a walk without losing the place.
nbr_table_item_t *nbr_table_next(nbr_table_t *table, nbr_table_item_t *item)
{
    const nbr_table_key_t *from = key_from_index(index_from_item(table, item));
    if (from == nullptr) {
        return nullptr;
    }
    for (auto *key = from->next; key != nullptr; key = key->next) {
        const int i = index_from_key(key);
        if (uses(table, i)) {
            return item_from_index(table, i);
        }
    }
    return nullptr;
}

nbr_table_item_t *nbr_table_add_lladdr(nbr_table_t *table, const linkaddr_t *lladdr,
                                       nbr_table_reason_t reason, void *data)
{
    if (!registered(table) || table->item_size <= 0) {
        return nullptr;
    }
    const linkaddr_t *a = lladdr != nullptr ? lladdr : &linkaddr_null;
    int i = index_from_lladdr(a);
    // Another table may already have added this neighbour; the new item then shares its key and
    // nothing is evicted.
    if (i < 0) {
        i = take_key(reason, data);
        if (i < 0) {
            return nullptr;
        }
        nbr_table_key_t *key = key_from_index(i);
        // The slot is in no list now, being either fresh from the pool or just evicted.
        list_add(nbr_table_keys, key);
        linkaddr_copy(&key->lladdr, a);
    }
    nbr_table_item_t *item = item_from_index(table, i);
    // Clears whatever a former neighbour or an earlier add left in the slot.
    std::memset(item, 0, static_cast<size_t>(table->item_size));
    used_map[i] |= bit(table);
    return item;
}

nbr_table_item_t *nbr_table_get_from_lladdr(nbr_table_t *table, const linkaddr_t *lladdr)
{
    if (!registered(table)) {
        return nullptr;
    }
    const int i = index_from_lladdr(lladdr);
    return uses(table, i) ? item_from_index(table, i) : nullptr;
}

// Does not run the callback, and leaves the key listed even when this was its last user.
int nbr_table_remove(nbr_table_t *table, void *item)
{
    const int i = index_from_item(table, item);
    if (i < 0) {
        return 0;
    }
    used_map[i] &= static_cast<uint8_t>(~bit(table));
    locked_map[i] &= static_cast<uint8_t>(~bit(table));
    return 1;
}

int nbr_table_lock(nbr_table_t *table, void *item)
{
    const int i = index_from_item(table, item);
    if (i < 0) {
        return 0;
    }
    locked_map[i] |= bit(table);
    return 1;
}

int nbr_table_unlock(nbr_table_t *table, void *item)
{
    const int i = index_from_item(table, item);
    if (i < 0) {
        return 0;
    }
    locked_map[i] &= static_cast<uint8_t>(~bit(table));
    return 1;
}

// The result points into the shared key, so writing through it would change the address for all
// tables.
linkaddr_t *nbr_table_get_lladdr(nbr_table_t *table, const void *item)
{
    nbr_table_key_t *key = key_from_index(index_from_item(table, item));
    return key != nullptr ? &key->lladdr : nullptr;
}

int nbr_table_update_lladdr(const linkaddr_t *old_addr, const linkaddr_t *new_addr,
                            int remove_if_duplicate)
{
    const int old_i = index_from_lladdr(old_addr);
    if (old_i < 0) {
        return 0;
    }
    const int new_i = index_from_lladdr(new_addr);
    // The new address has no key yet, so renaming the old key in place carries every table's item
    // over to it.
    if (new_i < 0) {
        linkaddr_copy(&key_from_index(old_i)->lladdr, new_addr != nullptr ? new_addr : &linkaddr_null);
        return 1;
    }
    if (new_i == old_i) {
        return 1;
    }
    // Both addresses have keys. The old one can be dropped with its items; the new key's items
    // stay as they are, and the result is 0 either way.
    if (remove_if_duplicate) {
        evict(old_i);
        // Nothing refers to the slot any more: hand it back to the pool.
        memb_free(&neighbor_addr_mem, key_from_index(old_i));
    }
    return 0;
}
