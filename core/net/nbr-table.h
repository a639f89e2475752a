// Neighbour tables: one shared, bounded pool of neighbour keys (link-layer
// addresses) with up to eight per-module tables hanging off it. Item k of
// every table belongs to key k; a full pool evicts through the removal policy.
#pragma once

#include <cstdint>

#include "core/net/linkaddr.h"
#include "core/sys/build-options.h"

// Neighbours the whole stack can know at once.
inline constexpr unsigned NBR_TABLE_MAX_NEIGHBORS = eval_legacy_log ? 10 : 8;
// Tables that can be registered.
inline constexpr unsigned NBR_TABLE_MAX_TABLES = 8;

typedef void nbr_table_item_t;
typedef void nbr_table_callback(nbr_table_item_t *item);

struct nbr_table {
    int index;                    // bit number in the used and locked maps
    int item_size;
    nbr_table_callback *callback; // told of an evicted item; may be null
    nbr_table_item_t *data;       // NBR_TABLE_MAX_NEIGHBORS items
};
typedef struct nbr_table nbr_table_t;

struct nbr_table_key {
    struct nbr_table_key *next;
    linkaddr_t lladdr;
};
typedef struct nbr_table_key nbr_table_key_t;

enum nbr_table_reason_t {
    NBR_TABLE_REASON_UNDEFINED = 0,
    NBR_TABLE_REASON_RPL_DIO = 1,
    NBR_TABLE_REASON_RPL_DAO = 2,
    NBR_TABLE_REASON_RPL_DIS = 3,
    NBR_TABLE_REASON_ROUTE = 4,
    NBR_TABLE_REASON_IPV6_ND = 5,
    NBR_TABLE_REASON_MAC = 6,
    NBR_TABLE_REASON_LLSEC = 7,
    NBR_TABLE_REASON_LINK_STATS = 8,
};

// A table named `name` (a pointer) with items of `type`, local to its file.
#define NBR_TABLE(type, name)                                                    \
    static type name##_mem[NBR_TABLE_MAX_NEIGHBORS];                             \
    static nbr_table_t name##_struct = {0, sizeof(type), nullptr, name##_mem};   \
    static nbr_table_t *const name = &name##_struct

// The same, visible to other files through NBR_TABLE_DECLARE(name).
#define NBR_TABLE_GLOBAL(type, name)                                             \
    static type name##_mem[NBR_TABLE_MAX_NEIGHBORS];                             \
    nbr_table_t name##_struct = {0, sizeof(type), nullptr, name##_mem};          \
    nbr_table_t *name = &name##_struct

#define NBR_TABLE_DECLARE(name)                                                  \
    extern nbr_table_t name##_struct;                                            \
    extern nbr_table_t *name

// Registers a table (index in registration order): 1, or 0 when eight are taken.
int nbr_table_register(nbr_table_t *table, nbr_table_callback *callback);
nbr_table_item_t *nbr_table_head(nbr_table_t *table);
nbr_table_item_t *nbr_table_next(nbr_table_t *table, nbr_table_item_t *item);
// The table's item for lladdr, zeroed (also when it existed); null if no key can be had.
nbr_table_item_t *nbr_table_add_lladdr(nbr_table_t *table, const linkaddr_t *lladdr,
                                       nbr_table_reason_t reason, void *data);
nbr_table_item_t *nbr_table_get_from_lladdr(nbr_table_t *table, const linkaddr_t *lladdr);
int nbr_table_remove(nbr_table_t *table, void *item);
int nbr_table_lock(nbr_table_t *table, void *item);
int nbr_table_unlock(nbr_table_t *table, void *item);
linkaddr_t *nbr_table_get_lladdr(nbr_table_t *table, const void *item);
int nbr_table_update_lladdr(const linkaddr_t *old_addr, const linkaddr_t *new_addr,
                            int remove_if_duplicate);

// The removal policy (RPL's): the address of a neighbour that may be removed
// to make room for one added for `reason`, or null when none may.
const linkaddr_t *rpl_nbr_policy_find_removable(nbr_table_reason_t reason, void *data);
