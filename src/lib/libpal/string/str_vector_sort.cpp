// Sorting and de-duplicating string vectors and arrays.
#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_vector_inc.h"

void str_vector_sort(str_vector* v) {
  if (!v || v->len == 0) return;
  if (pl_cmp_fn cmp = cmp_array_get_proc(static_cast<int>(v->flags), nullptr, 0))
    pl_qsort(v->items, v->len, sizeof(char*), cmp);
}

void str_vector_unique(str_vector* v) {
  if (!v || v->len < 2) return;
  pl_cmp_fn cmp = cmp_array_get_proc(static_cast<int>(v->flags), nullptr, 0);
  if (!cmp) return;
  // The dropped items move behind the kept ones, where each is freed once.
  str_vec_drop_from(v, static_cast<uint32_t>(pl_unique(v->items, v->len, sizeof(char*), cmp)));
}

void str_array_unique(str_array* a) {
  if (!a || a->len < 2) return;
  pl_cmp_fn cmp = cmp_array_get_proc(static_cast<int>(a->flags), nullptr, 0);
  if (!cmp) return;
  str_array_truncate(a, static_cast<uint32_t>(pl_unique(a->items, a->len, sizeof(char*), cmp)));
}
