/*
 * Implements the intrusive circular list: every insertion goes through link_between, which sets
 * the new node's two links and then repoints its neighbours at it, and every removal goes through
 * list_unlink. Whole lists move with splice, which puts the source's chain between two adjacent
 * nodes and resets the source head to empty. list_check_links walks the next pointers around the
 * ring and stops at the first node whose prev does not point back. Objects are found from their
 * nodes by subtracting the node's offset.
 */
#include "libpal/basic/list.h"

#include "libpal/os/os_assert.h"

namespace {

// The assertion text names the test as readers of the log know it.
int list_empty(const list_node* h) { return list_is_empty(h); }

// Both neighbours must already be adjacent; n's old links are overwritten, so n must not still be
// on a list.
void link_between(list_node* prev, list_node* next, list_node* n) {
  n->prev = prev;
  n->next = next;
  prev->next = n;
  next->prev = n;
}

// Reports a broken backward link and stops.
[[noreturn]] void corrupt(const char* what, const list_node* n, unsigned walked, const list_node* h) {
  LOG_ERR("%s: prev corrupt in node %p (%u) of %p\n", what, static_cast<const void*>(n), walked,
          static_cast<const void*>(h));
  pl_assert_trap();
}

// Splices the nodes of the non-empty list `from` in between prev and next.
void splice(list_node* from, list_node* prev, list_node* next) {
  list_node* first = from->next;
  list_node* last = from->prev;
  prev->next = first;
  first->prev = prev;
  last->next = next;
  next->prev = last;
  // The head of `from` still points at the moved nodes until it is reset here.
  list_init_head(from);
}

}  // namespace

void list_init_head(list_node* h) { h->next = h->prev = h; }

int list_is_empty(const list_node* h) { return h->next == h; }

void list_insert_after(list_node*, list_node* p, list_node* n) { link_between(p, p->next, n); }
void list_insert_before(list_node*, list_node* p, list_node* n) { link_between(p->prev, p, n); }
void list_add_front(list_node* h, list_node* n) { link_between(h, h->next, n); }
void list_add_back(list_node* h, list_node* n) { link_between(h->prev, h, n); }

void list_unlink(list_node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

void list_unlink_init(list_node* n) {
  list_unlink(n);
  list_init_head(n);
}

void list_del_from(list_node* h, list_node* n) {
  OS_ASSERT(!list_empty(h));
  list_unlink(n);
}

// old's own links are left unchanged and still point at its former neighbours.
void list_replace(list_node* old, list_node* n) {
  n->next = old->next;
  n->prev = old->prev;
  n->next->prev = n;
  n->prev->next = n;
}

void* list_first_entry(list_node* h, size_t off) {
  return list_is_empty(h) ? nullptr : list_entry(h->next, off);
}
void* list_last_entry(list_node* h, size_t off) {
  return list_is_empty(h) ? nullptr : list_entry(h->prev, off);
}

void* list_pop_first(list_node* h, size_t off) {
  if (list_is_empty(h)) return nullptr;
  list_node* n = h->next;
  list_unlink(n);
  // The returned node still points at its former neighbours.
  return list_entry(n, off);
}

void list_move_to_front(list_node* to, list_node* from) {
  if (!list_is_empty(from)) splice(from, to, to->next);
}

void list_move_to_back(list_node* to, list_node* from) {
  if (!list_is_empty(from)) splice(from, to->prev, to);
}

list_node* list_check_links(list_node* h, const char* what) {
  unsigned walked = 0;
  const list_node* n = h;
  do {
    const list_node* next = n->next;
    // `walked` counts the steps before the break: if h->next does not point back to h, the report
    // names h->next with 0.
    if (next->prev != n) {
      if (!what) return nullptr;
      corrupt(what, next, walked, h);
    }
    n = next;
    ++walked;
  } while (n != h);
  return h;
}

// On a ring any node can start the walk, so this checks the whole list, head included.
list_node* list_check_node(list_node* n, const char* what) { return list_check_links(n, what) ? n : nullptr; }

// For example, a node at offset 16 in an object at address X has address X + 16, and this gives
// back X.
void* list_entry(list_node* n, size_t off) { return reinterpret_cast<char*>(n) - off; }
list_node* list_node_of(void* obj, size_t off) {
  return reinterpret_cast<list_node*>(static_cast<char*>(obj) + off);
}
void* list_entry_or_null(list_node* h, list_node* n, size_t off) {
  return n == h ? nullptr : list_entry(n, off);
}
