// Stable TimSort over elements of any size: natural runs, extended to a
// minimum length by binary insertion, merged under the usual stack
// invariants with galloping.
#include <algorithm>

#include "libpal/basic/sort_elem.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace pl_sort {
namespace {

using idx = ptrdiff_t;

// Arrays shorter than this get a single binary insertion sort. min_run_length also stops halving
// once n falls below it.
constexpr idx kMinMerge = 32;     // shorter arrays: one binary insertion sort
constexpr idx kMinGallop = 7;     // initial galloping threshold
// For arrays of at least 2 * 256 elements the merge buffer starts at 256 elements. Shorter arrays
// start with half their length. Merges grow it on demand.
constexpr idx kInitialTmp = 256;  // merge buffer of long arrays, in elements
// This is the capacity of the run stack (base_, len_). sort() asserts it before each push.
constexpr int kMaxRuns = 85;      // enough for any 64-bit length

// Halves n until it drops below 32, and ORs in any 1 bit shifted out on the way. For n >= 32 the
// result is between 16 and 32. For n=1000 the value falls 1000, 500, 250, 125, 62, 31; the odd 125
// sets r, so the result is 32. For n=2048 no bit is lost, so it returns 16, and 2048/16 = 128
// equal runs.
idx min_run_length(idx n) {
  idx r = 0;
  while (n >= kMinMerge) {
    r |= n & 1;
    n >>= 1;
  }
  return n + r;
}

template <size_t W>
class tim {
 public:
  // Only stores its arguments. Nothing is allocated until sort().
  tim(elem<W> e, char* a, idx n, cmp_call cmp) : e_(e), a_(a), n_(n), cmp_(cmp) {}
  tim(const tim&) = delete;
  tim& operator=(const tim&) = delete;
  // os_free skips null, so this frees whatever sort() managed to allocate before any return.
  ~tim() {
    os_free(tmp_);
    os_free(pivot_);
  }

  // Returns 0, or -1 when the pivot or the merge buffer cannot be allocated.
  int sort() {
    if (n_ < 2) return 0;
    // pivot_ holds the element that binary_sort is inserting while it shifts the others.
    pivot_ = static_cast<char*>(os_malloc(e_.sz()));
    if (!pivot_) return -1;
    // For a short array, the natural run at the front becomes the sorted prefix, and binary
    // insertion finishes the rest.
    if (n_ < kMinMerge) {
      binary_sort(0, n_, count_run(0, n_));
      return 0;
    }
    // The initial size is exact (round_up false). With n=100 the buffer starts at 50 elements.
    if (grow_tmp(n_ < 2 * kInitialTmp ? n_ / 2 : kInitialTmp, false) < 0) return -1;
    const idx min_run = min_run_length(n_);
    idx lo = 0, left = n_;
    while (left > 0) {
      idx run = count_run(lo, n_);
      // A natural run shorter than min_run is extended by binary insertion to min_run elements, or
      // to what is left. Its natural part counts as already sorted.
      if (run < min_run) {
        const idx force = std::min(left, min_run);
        binary_sort(lo, lo + force, lo + run);
        run = force;
      }
      // Pushes the run. Its start plus its length always equals the next run's start.
      OS_ASSERT(runs_ < kMaxRuns);
      base_[runs_] = lo;
      len_[runs_++] = run;
      // Collapsing after every push keeps the stack shallow enough for kMaxRuns.
      if (merge_collapse() < 0) return -1;
      lo += run;
      left -= run;
    }
    while (runs_ > 1) {
      idx i = runs_ - 2;
      // The final collapse merges the top run with whichever neighbour of the middle run is
      // shorter.
      if (i > 0 && len_[i - 1] < len_[i + 1]) i--;
      if (merge_at(i) < 0) return -1;
    }
    return 0;
  }

 private:
  // The index is widened to the signed idx so that products stay signed.
  char* at(idx i) const { return a_ + i * static_cast<idx>(e_.sz()); }
  char* tmp(idx i) const { return tmp_ + i * static_cast<idx>(e_.sz()); }
  int cmp(const void* x, const void* y) const { return cmp_(x, y); }

  // Sorts [lo, hi) whose prefix [lo, start) is already sorted.
  void binary_sort(idx lo, idx hi, idx start) {
    // A prefix of one element is sorted by itself.
    if (start == lo) start++;
    for (; start < hi; start++) {
      e_.copy(pivot_, at(start));
      idx left = lo, right = start;
      while (left < right) {
        const idx mid = left + (right - left) / 2;
        // Only a strictly smaller pivot moves left, so a pivot equal to earlier elements lands
        // after them. Inserting 3 into [1,3,3] ends at left=3. This is what keeps the sort stable.
        if (cmp(pivot_, at(mid)) < 0) {
          right = mid;
        } else {
          left = mid + 1;
        }
      }
      // The slots [left, start) shift one place right over the pivot's old slot. The ranges
      // overlap, so move is used.
      e_.move(at(left + 1), at(left), static_cast<size_t>(start - left));
      e_.copy(at(left), pivot_);
    }
  }

  // Length of the run at lo; a strictly descending run is reversed so that
  // equal elements keep their order.
  idx count_run(idx lo, idx hi) {
    // A single element at the end of the range is a run of length 1.
    idx r = lo + 1;
    if (r == hi) return 1;
    // Only a strictly descending run is reversed. For [5,3,3,1] the run is [5,3], which becomes
    // [3,5], and the equal 3s are never swapped past each other.
    if (cmp(at(r++), at(lo)) < 0) {
      while (r < hi && cmp(at(r), at(r - 1)) < 0) r++;
      for (idx i = lo, j = r - 1; i < j; i++, j--) e_.swap(at(i), at(j));
    } else {
      while (r < hi && cmp(at(r), at(r - 1)) >= 0) r++;
    }
    return r - lo;
  }

  // Makes the merge buffer hold at least `need` elements.
  int grow_tmp(idx need, bool round_up) {
    // The buffer never shrinks. Its old contents are dropped, because callers fill it only after
    // growing it.
    if (tmp_len_ >= need) return 0;
    idx size = need;
    if (round_up) {
      // Finds the smallest power of two above need, caps it at n/2, but never goes below need.
      // With need=100 and n=1000 this gives 128. With need=300 and n=500 it gives 300.
      size = 1;
      while (size <= need) size <<= 1;
      size = std::max(need, std::min(size, n_ / 2));
    }
    os_free(tmp_);
    tmp_ = static_cast<char*>(os_malloc(static_cast<size_t>(size) * e_.sz()));
    // After a failure tmp_len_ is 0, so the next call tries to allocate again.
    tmp_len_ = tmp_ ? size : 0;
    return tmp_ ? 0 : -1;
  }

  // Merges the top runs until every run is longer than the sum of the two above it, and each is
  // longer than the one above. For lengths 30, 20, 15: 30 <= 35, and 30 is not below 15, so 20 and
  // 15 merge into 30, 35. Then 30 <= 35 merges those into 65.
  int merge_collapse() {
    while (runs_ > 1) {
      idx i = runs_ - 2;
      if ((i > 0 && len_[i - 1] <= len_[i] + len_[i + 1]) ||
          (i > 1 && len_[i - 2] <= len_[i] + len_[i - 1])) {
        if (len_[i - 1] < len_[i + 1]) i--;
      } else if (len_[i] > len_[i + 1]) {
        // The invariants hold for the top of the stack, so merging stops here.
        break;
      }
      if (merge_at(i) < 0) return -1;
    }
    return 0;
  }

  // Merges runs i and i+1 and pops the stack. If i is third from the top, the top run slides down
  // into slot i+1.
  int merge_at(idx i) {
    idx base1 = base_[i], len1 = len_[i];
    const idx base2 = base_[i + 1];
    idx len2 = len_[i + 1];
    len_[i] = len1 + len2;
    if (i == runs_ - 3) {
      base_[i + 1] = base_[i + 2];
      len_[i + 1] = len_[i + 2];
    }
    runs_--;
    // Leading elements of run 1 that are not above run 2's head are already in place. Ties stay in
    // run 1, which keeps the order stable. For [1,2,5,9] against [3,4,8,10], 1 and 2 are skipped.
    const idx k = gallop_right(at(base2), at(base1), len1, 0);
    base1 += k;
    len1 -= k;
    if (len1 == 0) return 0;
    // Trailing elements of run 2 that are not below run 1's last element are also in place; in the
    // example the 10. That leaves [5,9] against [3,4,8].
    len2 = gallop_left(at(base1 + len1 - 1), at(base2), len2, len2 - 1);
    if (len2 == 0) return 0;
    // The shorter run is the one copied into the buffer. A tie goes to merge_lo.
    return len1 <= len2 ? merge_lo(base1, len1, base2, len2) : merge_hi(base1, len1, base2, len2);
  }

  // Position in the sorted range [base, base+len) before the first element
  // not below key; `hint` is where the search starts.
  idx gallop_left(const void* key, const char* base, idx len, idx hint) const {
    // First gallops from hint with offsets 1, 3, 7, 15 … to bracket the answer, then narrows it
    // with a binary search. The result is the number of elements below key. For [1,2,2,3] with key
    // 2 and hint 0 it returns 1.
    auto el = [&](idx i) { return base + i * static_cast<idx>(e_.sz()); };
    idx last = 0, ofs = 1;
    // When key is above the hint, the gallop moves right and the offsets stay relative to hint.
    if (cmp(key, el(hint)) > 0) {
      const idx max = len - hint;
      while (ofs < max && cmp(key, el(hint + ofs)) > 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      ofs = std::min(ofs, max);
      last += hint;
      ofs += hint;
    } else {
      // When key is not above the hint, the gallop moves left. Its offsets are then mirrored into
      // absolute positions with last < ofs.
      const idx max = hint + 1;
      while (ofs < max && cmp(key, el(hint - ofs)) <= 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      ofs = std::min(ofs, max);
      const idx t = last;
      last = hint - ofs;
      ofs = hint - t;
    }
    // The answer now lies in [last, ofs], and a binary search between them finds it.
    last++;
    while (last < ofs) {
      const idx m = last + (ofs - last) / 2;
      if (cmp(key, el(m)) > 0) {
        last = m + 1;
      } else {
        ofs = m;
      }
    }
    return ofs;
  }

  // Position after the last element not above key.
  idx gallop_right(const void* key, const char* base, idx len, idx hint) const {
    // This mirrors gallop_left, except that elements equal to key count before it. For [1,2,2,3]
    // with key 2 it returns 3.
    auto el = [&](idx i) { return base + i * static_cast<idx>(e_.sz()); };
    idx last = 0, ofs = 1;
    if (cmp(key, el(hint)) < 0) {
      const idx max = hint + 1;
      while (ofs < max && cmp(key, el(hint - ofs)) < 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      ofs = std::min(ofs, max);
      const idx t = last;
      last = hint - ofs;
      ofs = hint - t;
    } else {
      const idx max = len - hint;
      while (ofs < max && cmp(key, el(hint + ofs)) >= 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      ofs = std::min(ofs, max);
      last += hint;
      ofs += hint;
    }
    last++;
    while (last < ofs) {
      const idx m = last + (ofs - last) / 2;
      if (cmp(key, el(m)) < 0) {
        ofs = m;
      } else {
        last = m + 1;
      }
    }
    return ofs;
  }

  // Merges neighbouring runs, the first no longer than the second, through a
  // copy of the first.
  int merge_lo(idx base1, idx len1, idx base2, idx len2) {
    // Run 1 moves to the buffer, and output is written from base1 upward. Output never overtakes
    // the unread part of run 2. Run 2's head is below every element of run 1, so it goes first.
    // Run 1's last element is above all of run 2, so it goes last.
    if (grow_tmp(len1, true) < 0) return -1;
    e_.move(tmp(0), at(base1), static_cast<size_t>(len1));
    idx c1 = 0, c2 = base2, dest = base1;
    e_.copy(at(dest++), at(c2++));
    if (--len2 == 0) {
      e_.move(at(dest), tmp(c1), static_cast<size_t>(len1));
      return 0;
    }
    // The one element left of run 1 belongs after all of run 2.
    if (len1 == 1) {
      e_.move(at(dest), at(c2), static_cast<size_t>(len2));
      e_.copy(at(dest + len2), tmp(c1));
      return 0;
    }
    // This is a local threshold, started from min_gallop_, the value carried over from earlier
    // merges.
    idx gallop = min_gallop_;
    for (bool done = false; !done;) {
      idx n1 = 0, n2 = 0;  // wins in a row of each run
      do {
        // Run 2 wins only when strictly smaller, so equal elements come from run 1 first.
        if (cmp(at(c2), tmp(c1)) < 0) {
          e_.copy(at(dest++), at(c2++));
          n2++;
          n1 = 0;
          if (--len2 == 0) done = true;
        } else {
          e_.copy(at(dest++), tmp(c1++));
          n1++;
          n2 = 0;
          // The merge stops with one element of run 1 left, because that element must be written
          // last.
          if (--len1 == 1) done = true;
        }
      } while (!done && (n1 | n2) < gallop);
      while (!done) {
        // In galloping mode, every element of run 1 that is not above run 2's head is copied as
        // one block. In the same way, every element of run 2 below run 1's head is copied as one
        // block.
        n1 = gallop_right(at(c2), tmp(c1), len1, 0);
        if (n1 != 0) {
          e_.move(at(dest), tmp(c1), static_cast<size_t>(n1));
          dest += n1;
          c1 += n1;
          len1 -= n1;
          if (len1 <= 1) break;
        }
        e_.copy(at(dest++), at(c2++));
        if (--len2 == 0) break;
        n2 = gallop_left(tmp(c1), at(c2), len2, 0);
        if (n2 != 0) {
          e_.move(at(dest), at(c2), static_cast<size_t>(n2));
          dest += n2;
          c2 += n2;
          len2 -= n2;
          if (len2 == 0) break;
        }
        e_.copy(at(dest++), tmp(c1++));
        if (--len1 == 1) break;
        // Each galloping round lowers the threshold by 1. When both blocks are shorter than 7, the
        // threshold rises by 2 and the merge returns to comparing one pair at a time. A threshold
        // of 7 goes to 6, then back up to 8.
        gallop--;
        if (n1 < kMinGallop && n2 < kMinGallop) {
          gallop = std::max<idx>(gallop, 0) + 2;
          break;
        }
      }
      if (len1 <= 1 || len2 == 0) done = true;
    }
    // The threshold is remembered for the next merge, and never drops below 1.
    min_gallop_ = std::max<idx>(gallop, 1);
    if (len1 == 1) {
      e_.move(at(dest), at(c2), static_cast<size_t>(len2));
      e_.copy(at(dest + len2), tmp(c1));
    } else if (len1 > 0) {
      // Only an inconsistent comparator leaves run 2 empty here.
      e_.move(at(dest), tmp(c1), static_cast<size_t>(len1));
    }
    return 0;
  }

  // Merges neighbouring runs, the second shorter, from the right through a
  // copy of the second.
  int merge_hi(idx base1, idx len1, idx base2, idx len2) {
    // The mirror of merge_lo. Run 2 moves to the buffer, and output is written from the top of run
    // 2 downward. Run 1's last element goes first, and run 2's head goes last, to the front.
    if (grow_tmp(len2, true) < 0) return -1;
    e_.move(tmp(0), at(base2), static_cast<size_t>(len2));
    idx c1 = base1 + len1 - 1, c2 = len2 - 1, dest = base2 + len2 - 1;
    e_.copy(at(dest--), at(c1--));
    if (--len1 == 0) {
      // The rest of the buffer lands just below dest and ends at it.
      e_.move(at(dest - (len2 - 1)), tmp(0), static_cast<size_t>(len2));
      return 0;
    }
    // The rest of run 1 shifts up by one slot, and the last buffered element goes in front of it.
    if (len2 == 1) {
      dest -= len1;
      c1 -= len1;
      e_.move(at(dest + 1), at(c1 + 1), static_cast<size_t>(len1));
      e_.copy(at(dest), tmp(c2));
      return 0;
    }
    idx gallop = min_gallop_;
    for (bool done = false; !done;) {
      idx n1 = 0, n2 = 0;
      do {
        // Run 1 wins only when the buffered element is strictly smaller. On ties the run 2 element
        // goes to the higher slot, which keeps the merge stable.
        if (cmp(tmp(c2), at(c1)) < 0) {
          e_.copy(at(dest--), at(c1--));
          n1++;
          n2 = 0;
          if (--len1 == 0) done = true;
        } else {
          e_.copy(at(dest--), tmp(c2--));
          n2++;
          n1 = 0;
          if (--len2 == 1) done = true;
        }
      } while (!done && (n1 | n2) < gallop);
      while (!done) {
        // This counts the elements of run 1 that are above the buffered element, searching from
        // the right end of run 1.
        n1 = len1 - gallop_right(tmp(c2), at(base1), len1, len1 - 1);
        if (n1 != 0) {
          dest -= n1;
          c1 -= n1;
          len1 -= n1;
          e_.move(at(dest + 1), at(c1 + 1), static_cast<size_t>(n1));
          if (len1 == 0) break;
        }
        e_.copy(at(dest--), tmp(c2--));
        if (--len2 == 1) break;
        // This counts the buffered elements that are not below run 1's current element.
        n2 = len2 - gallop_left(at(c1), tmp(0), len2, len2 - 1);
        if (n2 != 0) {
          dest -= n2;
          c2 -= n2;
          len2 -= n2;
          e_.move(at(dest + 1), tmp(c2 + 1), static_cast<size_t>(n2));
          if (len2 <= 1) break;
        }
        e_.copy(at(dest--), at(c1--));
        if (--len1 == 0) break;
        gallop--;
        if (n1 < kMinGallop && n2 < kMinGallop) {
          gallop = std::max<idx>(gallop, 0) + 2;
          break;
        }
      }
      if (len1 == 0 || len2 <= 1) done = true;
    }
    min_gallop_ = std::max<idx>(gallop, 1);
    if (len2 == 1) {
      dest -= len1;
      c1 -= len1;
      e_.move(at(dest + 1), at(c1 + 1), static_cast<size_t>(len1));
      e_.copy(at(dest), tmp(c2));
    } else if (len2 > 0) {
      // The remaining buffered elements fill the slots ending at dest.
      e_.move(at(dest - (len2 - 1)), tmp(0), static_cast<size_t>(len2));
    }
    return 0;
  }

  elem<W> e_;
  char* a_;
  idx n_;
  cmp_call cmp_;
  char* pivot_ = nullptr;
  char* tmp_ = nullptr;
  idx tmp_len_ = 0;
  idx min_gallop_ = kMinGallop;
  // This is the run stack. Entry j is the run starting at base_[j] with len_[j] elements, and
  // runs_ entries are in use.
  idx base_[kMaxRuns] = {};
  idx len_[kMaxRuns] = {};
  idx runs_ = 0;
};

}  // namespace

// dispatch_size picks the elem width, so sizes 4, 8 and 16 each get their own tim instantiation.
// Any other size runs through elem<0>.
int timsort(void* base, size_t n, size_t size, cmp_call cmp) {
  return dispatch_size(size, [&](auto e) {
    tim t(e, static_cast<char*>(base), static_cast<idx>(n), cmp);
    return t.sort();
  });
}

}  // namespace pl_sort
