// Intrusive singly linked lists of caller-owned records. Every record begins
// with its next pointer; a list_t points to the list's head pointer.
#pragma once

typedef void** list_t;

#define LIST_CONCAT2(s1, s2) s1##s2
#define LIST_CONCAT(s1, s2) LIST_CONCAT2(s1, s2)

// A list private to the declaring file.
#define LIST(name)                                   \
  static void* LIST_CONCAT(name, _list) = nullptr;   \
  static list_t name = static_cast<list_t>(&LIST_CONCAT(name, _list))

// A list as a member of a structure; LIST_STRUCT_INIT binds it.
#define LIST_STRUCT(name)          \
  void* LIST_CONCAT(name, _list);  \
  list_t name

#define LIST_STRUCT_INIT(struct_ptr, name)                                \
  do {                                                                    \
    (struct_ptr)->name = &((struct_ptr)->LIST_CONCAT(name, _list));       \
    (struct_ptr)->LIST_CONCAT(name, _list) = nullptr;                     \
    list_init((struct_ptr)->name);                                        \
  } while (0)

struct list {
  struct list* next;
};

void list_init(list_t list);
void* list_head(list_t list);
void* list_tail(list_t list);
void* list_pop(list_t list);  // removes and returns the head
void list_push(list_t list, void* item); // moves or inserts item at the head
void* list_chop(list_t list); // removes and returns the tail
void list_add(list_t list, void* item);  // moves or appends item at the tail
void list_remove(list_t list, void* item);
int list_length(list_t list);
void list_copy(list_t dest, list_t src);
// Inserts newitem after previtem (at the head when previtem is null).
void list_insert(list_t list, void* previtem, void* newitem);
void* list_item_next(void* item);
