// The hash dictionary against std::unordered_map: inserting N keys into an
// empty table, then looking all of them up, for integer and text keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "libpal/basic/dict.h"

namespace {

// Packs the integer into the pointer value itself, so no key storage exists; key 5 becomes the
// pointer 0x5.
const void* ikey(uint32_t k) { return reinterpret_cast<const void*>(uintptr_t{k}); }

// Spread-out integer keys (never 0 or -1).
std::vector<uint32_t> int_keys(size_t n) {
  std::vector<uint32_t> keys(n);
  // The product is taken in size_t and truncated to 32 bits, and the OR with 1 keeps every key
  // odd, so no key is 0: i=0 gives 0|1 = 1, and i=1 gives 2654435761, which is already odd.
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<uint32_t>(i * 2654435761u) | 1u;
  return keys;
}

std::vector<std::string> text_keys(size_t n) {
  std::vector<std::string> keys(n);
  char buf[32];
  for (size_t i = 0; i < n; ++i) {
    // Text keys of varying length, e.g. i=42 gives "thread_42_name".
    snprintf(buf, sizeof buf, "thread_%zu_name", i);
    keys[i] = buf;
  }
  return keys;
}

void BM_DictIntInsert(benchmark::State& st) {
  const auto keys = int_keys(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // The table is made and freed inside the timed loop, so each iteration measures inserts into
    // an empty table plus its setup and teardown.
    pl_dict* d = dict_new_flags(0);
    // The stored value is only a non-null placeholder; the table pointer serves.
    for (uint32_t k : keys) dict_set(d, ikey(k), d);
    // Reading the entry count keeps the insert loop from being optimised away.
    benchmark::DoNotOptimize(d->used);
    dict_exit(d);
  }
  // The rate is per key: iterations times N.
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_StdIntInsert(benchmark::State& st) {
  const auto keys = int_keys(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // The map lives inside the loop, so its destruction is timed too, matching dict_exit on the
    // other side.
    std::unordered_map<uint32_t, void*> m;
    for (uint32_t k : keys) m[k] = &m;
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_DictIntLookup(benchmark::State& st) {
  const auto keys = int_keys(static_cast<size_t>(st.range(0)));
  // The table is filled once outside the timed loop, so only the lookups are timed.
  pl_dict* d = dict_new_flags(0);
  for (uint32_t k : keys) dict_set(d, ikey(k), d);
  for (auto _ : st)
    for (uint32_t k : keys) benchmark::DoNotOptimize(dict_get_def(d, ikey(k), nullptr));
  dict_exit(d);
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_StdIntLookup(benchmark::State& st) {
  const auto keys = int_keys(static_cast<size_t>(st.range(0)));
  std::unordered_map<uint32_t, void*> m;
  for (uint32_t k : keys) m[k] = &m;
  for (auto _ : st)
    for (uint32_t k : keys) benchmark::DoNotOptimize(m.find(k));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

// Copied text keys, as the login store and rule filter use them.
void BM_DictTextInsert(benchmark::State& st) {
  const auto keys = text_keys(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // Unlike the integer cases, this table gets PL_MAP_KEY_COPY and c_str() pointers, so each
    // timed insert includes whatever that flag adds per key.
    pl_dict* d = dict_new_flags(PL_MAP_KEY_COPY);
    for (const auto& k : keys) dict_set(d, k.c_str(), d);
    benchmark::DoNotOptimize(d->used);
    dict_exit(d);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_StdTextInsert(benchmark::State& st) {
  const auto keys = text_keys(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    std::unordered_map<std::string, void*> m;
    for (const auto& k : keys) m[k] = &m;
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_DictTextLookup(benchmark::State& st) {
  const auto keys = text_keys(static_cast<size_t>(st.range(0)));
  pl_dict* d = dict_new_flags(PL_MAP_KEY_COPY);
  for (const auto& k : keys) dict_set(d, k.c_str(), d);
  for (auto _ : st)
    for (const auto& k : keys) benchmark::DoNotOptimize(dict_get_def(d, k.c_str(), nullptr));
  dict_exit(d);
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_StdTextLookup(benchmark::State& st) {
  const auto keys = text_keys(static_cast<size_t>(st.range(0)));
  std::unordered_map<std::string, void*> m;
  for (const auto& k : keys) m[k] = &m;
  for (auto _ : st)
    for (const auto& k : keys) benchmark::DoNotOptimize(m.find(k));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

}  // namespace

// Each case runs with N = 1000 and N = 100000 keys.
BENCHMARK(BM_DictIntInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdIntInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictIntLookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdIntLookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictTextInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdTextInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictTextLookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdTextLookup)->Arg(1000)->Arg(100000);
BENCHMARK_MAIN();
