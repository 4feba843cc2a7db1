/*
 * Fills application variables from "key=value" options through a table that ends at a null key.
 * os_opt_kv_get keeps a copy of the value in the entry, and os_opt_apply later converts and stores
 * every kept value. os_opt_kv_set2 stores at once. os_opt_free releases only the kept copies, not
 * the text stored into the variables.
 */
#include "libpal/os/os_opt.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Linear search, ignoring case; a null table gives null.
os_opt* find(os_opt* table, const char* key) {
  for (os_opt* o = table; o && o->key; o++)
    if (strcasecmp(o->key, key) == 0) return o;
  return nullptr;
}

// An entry without a variable is skipped. A text variable has its old value passed to os_free, so
// it must start as null or as an os_strdup copy.
void store(os_opt* o, const char* value) {
  if (!o->var) return;
  if (o->type == OS_OPT_INT) {
    *static_cast<int*>(o->var) = str_atoi(value);
    return;
  }
  char** text = static_cast<char**>(o->var);
  os_free(*text);
  *text = os_strdup(value);
}

}  // namespace

int os_opt_kv_get(os_opt* table, const char* text) {
  if (!table || !text) return -1;
  if (strcmp(text, "list") == 0) {
    printf("support the following key settings\n");
    for (const os_opt* o = table; o->key; o++) printf("%s\n", o->key);
    fflush(stdout);
    exit(0);
  }
  const char* eq = strchr(text, '=');
  if (!eq) {
    LOG_ERR("%s syntax error Example: k=v\n", text);
    return -1;
  }
  char key[256], value[256];
  // The key is cut at 255 characters and the value is truncated to fit: "Port=8080" gives key
  // "Port" and value "8080".
  str_safencopy(key, sizeof key, text, eq - text > 255 ? 255 : eq - text);
  str_safecopy_trunc(value, sizeof value, eq + 1);
  os_opt* o = find(table, key);
  if (!o) {
    LOG_ERR("unsupported key [%s]\n", key);
    return -1;
  }
  // The held value is replaced only once the copy exists, so a failed copy keeps the previous one.
  char* copy = os_strdup(value);
  if (!copy) return -1;
  os_free(o->held);
  o->held = copy;
  return 0;
}

int os_opt_kv_set2(os_opt* table, const char* key, const char* value) {
  os_opt* o = key ? find(table, key) : nullptr;
  if (!o || !value) {
    LOG_DBG("unsupported key=[%s] val=[%s]\n", key ? key : "", value ? value : "");
    return -1;
  }
  store(o, value);
  return 0;
}

void os_opt_apply(os_opt* table) {
  for (os_opt* o = table; o && o->key; o++)
    if (o->held) store(o, o->held);
}

void os_opt_free(os_opt* table) {
  for (os_opt* o = table; o && o->key; o++) {
    os_free(o->held);
    o->held = nullptr;
  }
}
