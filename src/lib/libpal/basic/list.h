// Intrusive circular doubly linked list.
//
// A node lives inside the object it links; the object is found back from
// its node by the node's offset within it (offsetof). A list is a head node
// of the same shape; an empty list's head points to itself both ways. The
// list has no lock: its owner locks it.
#pragma once

#include <cstddef>

struct list_node {
  list_node* next;
  list_node* prev;
};

void list_init_head(list_node* h);
// 1 when the list is empty.
int list_is_empty(const list_node* h);

// Link n in right after / right before node p of list h (h is not read).
void list_insert_after(list_node* h, list_node* p, list_node* n);
void list_insert_before(list_node* h, list_node* p, list_node* n);
// Link n in as the first / last node.
void list_add_front(list_node* h, list_node* n);
void list_add_back(list_node* h, list_node* n);

// Joins n's neighbours to each other; n's own links are left as they were.
void list_unlink(list_node* n);
// list_unlink, then n points to itself both ways.
void list_unlink_init(list_node* n);
// list_unlink(n) from h, which must not be empty (hard assertion).
void list_del_from(list_node* h, list_node* n);
// Puts n in the place of old.
void list_replace(list_node* old, list_node* n);

// The containing object of the first / last node (null for an empty list).
void* list_first_entry(list_node* h, size_t off);
void* list_last_entry(list_node* h, size_t off);
// Unlinks the first node and returns its object (null for an empty list).
void* list_pop_first(list_node* h, size_t off);

// Moves every node of `from` before the first / after the last node of
// `to`, keeping their order; `from` becomes empty.
void list_move_to_front(list_node* to, list_node* from);
void list_move_to_back(list_node* to, list_node* from);

// Walks the list and checks that each node's next node points back to it.
// Returns h when all links are sound. At the first broken link: null when
// `what` is null; otherwise logs the node and stops the process.
list_node* list_check_links(list_node* h, const char* what);
// list_check_links starting at n; returns n or null.
list_node* list_check_node(list_node* n, const char* what);

// The object that holds node n at offset off, and back.
void* list_entry(list_node* n, size_t off);
list_node* list_node_of(void* obj, size_t off);
// list_entry, or null when n is the head h itself.
void* list_entry_or_null(list_node* h, list_node* n, size_t off);
