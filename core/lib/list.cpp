/*
 * Chains caller-owned records through the next pointer at their start, so nothing here allocates
 * or frees memory. Adding, pushing and inserting first unlink the record through list_remove,
 * which keeps it from appearing twice in one list. Finding the tail, the length or a record to
 * remove walks the chain from the head.
 */
#include "core/lib/list.h"

namespace {
inline struct list*& head_of(list_t list) {
  return *reinterpret_cast<struct list**>(list);
}
inline struct list* as_item(void* item) {
  return static_cast<struct list*>(item);
}
} // namespace

void list_init(list_t list) {
  head_of(list) = nullptr;
}

void* list_head(list_t list) {
  return head_of(list);
}

void* list_tail(list_t list) {
  struct list* l = head_of(list);
  if (l == nullptr) {
    return nullptr;
  }
  while (l->next != nullptr) {
    l = l->next;
  }
  return l;
}

// Does nothing when item is not on the list. The removed record's next pointer is cleared, so a
// loop that removes records must fetch the next one beforehand.
void list_remove(list_t list, void* item) {
  struct list* prev = nullptr;
  for (struct list* l = head_of(list); l != nullptr; prev = l, l = l->next) {
    if (l == item) {
      if (prev == nullptr) {
        head_of(list) = l->next;
      } else {
        prev->next = l->next;
      }
      l->next = nullptr;
      return;
    }
  }
}

void list_add(list_t list, void* item) {
  list_remove(list, item);
  as_item(item)->next = nullptr;
  struct list* const tail = as_item(list_tail(list));
  if (tail == nullptr) {
    head_of(list) = as_item(item);
  } else {
    tail->next = as_item(item);
  }
}

void list_push(list_t list, void* item) {
  list_remove(list, item);
  as_item(item)->next = head_of(list);
  head_of(list) = as_item(item);
}

void* list_pop(list_t list) {
  struct list* const l = head_of(list);
  if (l != nullptr) {
    list_remove(list, l);
  }
  return l;
}

void* list_chop(list_t list) {
  struct list* const l = as_item(list_tail(list));
  if (l != nullptr) {
    list_remove(list, l);
  }
  return l;
}

int list_length(list_t list) {
  int n = 0;
  for (struct list* l = head_of(list); l != nullptr; l = l->next) {
    ++n;
  }
  return n;
}

// Copies the head pointer only: both lists then share the same records.
void list_copy(list_t dest, list_t src) {
  head_of(dest) = head_of(src);
}

void list_insert(list_t list, void* previtem, void* newitem) {
  if (previtem == nullptr) {
    list_push(list, newitem);
    return;
  }
  // Unlinking comes first in case newitem already follows previtem: with A, B, C and B inserted
  // after A, B would otherwise point to itself.
  list_remove(list, newitem);
  as_item(newitem)->next = as_item(previtem)->next;
  as_item(previtem)->next = as_item(newitem);
}

void* list_item_next(void* item) {
  return item == nullptr ? nullptr : as_item(item)->next;
}
