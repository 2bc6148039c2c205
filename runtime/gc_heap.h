// The collector's own records: pages of cells, large blocks, the marking in
// progress and the memory held back from the system. One set belongs to each
// engine (runtime/state.h); only runtime/gc.cpp reads them.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/error.h"
#include "runtime/value.h"

struct Class;
struct DictEntry;

namespace heap {

// The least allocation between collections of a heap that keeps a few
// hundred kilobytes or more. Lower, the programs that keep about a megabyte
// mark it often enough to cost them (awfy storage: +11% instructions at
// 512 KiB, +2.4% at 1 MiB, against 2 MiB).
constexpr size_t MIN_THRESHOLD = (size_t)1 << 20;
// A run whose collections never kept much collects sooner: after
// LEAST_THRESHOLD plus KEPT_FACTOR times the most a collection kept (at
// most MIN_THRESHOLD), the first time after LEAST_THRESHOLD. Marking such a
// heap costs next to nothing, and a program that keeps a few kilobytes then
// holds a few hundred of garbage instead of a megabyte. The most, not the
// last: a program whose live size swings (awfy storage: 70 to 860 KiB)
// would collect more often by the last (+6% collections and +3.2%
// instructions with a factor of 4).
constexpr size_t LEAST_THRESHOLD = (size_t)256 << 10;
constexpr size_t KEPT_FACTOR = 8;
// A collection is due when the heap holds three quarters more than the
// most a collection kept. As much more (twice the live size) made the
// peak of a program that keeps 10 MB or more 1.6 times CPython's; half as
// much cost such a program 7% of its time (awfy havlak; three quarters
// cost it nothing, since the bottom of its swings collects less often).
constexpr size_t HEAP_GROWTH_TIMES = 3;
constexpr size_t HEAP_GROWTH_DIVISOR = 4;

// Small objects live in 16 KiB pages of equal cells, one size class per
// page; a page's header holds its bitmaps. Larger objects are single
// malloc blocks kept in an address table. Each size class in use holds a
// page partly empty, so the page is small (at 64 KiB that was half a
// megabyte of a small program's heap); the largest class still gets 7
// cells in one.
constexpr int PAGE_SHIFT = 14;
constexpr size_t PAGE_SIZE = (size_t)1 << PAGE_SHIFT;
constexpr size_t MAX_CELLS = PAGE_SIZE / 16;
// Steps of at most a quarter above 128 bytes: most objects are a header
// and a few 16-byte values, and a coarser step wastes a large share of them.
constexpr size_t CLASS_SIZES[] = {16,  32,  48,  64,  80,  96,  112, 128,  160,  192,  224,
                                  256, 320, 384, 448, 512, 640, 768, 1024, 1280, 1536, 2048};
constexpr int CLASS_COUNT = sizeof CLASS_SIZES / sizeof CLASS_SIZES[0];
constexpr size_t MAX_SMALL = 2048;

// Cells are handed out from the clear bits of allocated, a word at a time
// (see Run), so a sweep only rewrites the bitmaps and never touches the
// cells themselves. The bits past the last cell stay set.
struct Page {
  uint32_t cell_size;
  uint32_t reciprocal;  // ceil(2^32 / cell_size): offset * reciprocal >> 32 is the cell index
  uint32_t cell_count;
  int32_t size_class;
  uint32_t live;
  uint32_t words;   // bitmap words that cover the cells
  uint32_t cursor;  // the allocated words before this one were claimed
  uint64_t tail;    // the bits of the last word past the last cell
  Page* next_open;  // the next page of the class with cells to hand out
  char* cells;
  uint64_t allocated[MAX_CELLS / 64];
  uint64_t marked[MAX_CELLS / 64];
};

// Per class, the cells of one bitmap word still to hand out: taken from
// the page all at once, so that handing one out touches no page header.
// Cells left in a run at a collection are unmarked, so the sweep frees them.
struct Run {
  uint64_t clear;  // bit i: cell i of the word is still to hand out
  char* base;      // the word's first cell
};

// Cells given back by gc_free, reused first. Their allocated bits stay set
// until the next sweep, so that the bitmap never hands them out as well.
struct FreeCell {
  FreeCell* next;
};

// Where small cells are handed out from, per size class: the free list
// first, then the run, then the open pages. A sweep empties all three and
// reopens the pages that kept a clear cell.
struct CellSources {
  FreeCell* free[CLASS_COUNT] = {};
  Run runs[CLASS_COUNT] = {};
  Page* open[CLASS_COUNT] = {};  // the pages that may have clear cells, searched in order
};

// Open-addressing sets of page addresses and of large blocks.
struct AddrSlot {
  uintptr_t addr;  // 0 for an empty slot
  size_t size;     // large blocks; 1 marks a live large block's mark in the top bit
};

struct AddrTable {
  AddrSlot* slots = nullptr;
  size_t capacity = 0;
  size_t count = 0;
};

constexpr size_t LARGE_MARK = (size_t)1 << 63;

// When the next collection is due: once allocated reaches threshold, which
// each collection sets from the live size it found and the most any
// collection of the run kept (or to the fixed one a test asked for).
struct Budget {
  size_t allocated = 0;  // bytes since the last collection, less what gc_free gave back
  size_t live = 0;       // bytes the last collection kept
  // Of live: the room of large dict tables past their entries in use.
  // Nothing has written it (a fresh block's pages are not even mapped in
  // yet), so the heap's growth is sized without it: a table that just
  // doubled would otherwise put its empty half into the garbage the next
  // collection may wait for.
  size_t unwritten = 0;
  size_t most_live = 0;  // the most a collection kept since the run began
  size_t hot_kept = 0;   // bytes of free pages the last collection kept touched
  size_t threshold = LEAST_THRESHOLD;
  size_t fixed_threshold = 0;  // 0: adapt to the live size
};

// An array of values (a list's items, an instance's fields, a scope's
// slots) or a dict's entries whose elements are still to be traced. Arrays
// are walked an element at a time, depth first, so the stack holds one
// entry per level of nesting, not one per element.
struct Scan {
  const Value* values;
  const DictEntry* entries;
  int32_t count;
  int32_t i;
};

// Marked objects whose contents are still to be traced, in a small ring,
// so that the prefetch issued for each has time to land before it is scanned.
constexpr uint32_t PENDING = 16;
struct Pending {
  int32_t tag;
  int32_t count;
  void* object;
};

// The state of one collection's marking. The work lists and the ring are
// empty between collections; epoch tells the scopes marked in this one
// (Env::gc_epoch) and is never 0.
struct Marking {
  uint32_t epoch = 1;
  std::vector<Value> work;
  std::vector<Scan> scans;
  Pending pending[PENDING] = {};
  uint32_t pending_head = 0;
  uint32_t pending_count = 0;
  Class* last_class = nullptr;  // the class marked last in this collection
};

// Memory given up when the machine refuses an allocation that has no way
// to fail: the allocation is served and the run raises "Out of memory" at
// its next check. Taken again after a collection.
constexpr size_t RESERVE_SIZE = (size_t)32 << 20;

// Pages are carved from chunks mapped from the system and unmapped only with
// their engine (gc_release_heap). A
// page left without a live cell joins the hot pool, whose memory stays
// touched for reuse; what the pool holds beyond what the heap may need
// before the next collection is given back to the system (MADV_DONTNEED)
// and kept as an address to map again on demand.
constexpr size_t CHUNK_SIZE = (size_t)4 << 20;
constexpr size_t HOT_PAGES_KEPT = 16;

struct FreePage {
  FreePage* next;
};

// The memory the collector holds from the system without an object in it.
struct PagePool {
  char* chunk_next = nullptr;  // the rest of the current chunk, not yet carved
  char* chunk_end = nullptr;
  FreePage* hot = nullptr;
  size_t hot_count = 0;
  // Pages whose memory went back to the system: their contents read as
  // zero, so they are kept in an array of their own instead of a list
  // through them.
  char** released = nullptr;
  size_t released_count = 0;
  size_t released_cap = 0;
  void* reserve = nullptr;    // null while given up
  std::vector<char*> chunks;  // every chunk mapped
};

inline bool bit(const uint64_t* bits, size_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
inline void set_bit(uint64_t* bits, size_t i) { bits[i >> 6] |= (uint64_t)1 << (i & 63); }

// One bit per page-sized region of the address space, in second-level maps
// covering 4 GiB each, made on first use (the top level too): whether the region is a page of small
// cells, and whether a large block may start in it (never cleared, so only
// a hint in front of the table of large blocks). Marking asks for every
// pointer it meets, most of them into pages or into loaded code.
struct RegionMap {
  static constexpr size_t TOP = (size_t)1 << 16;
  static constexpr size_t SECOND = ((size_t)1 << (32 - PAGE_SHIFT)) / 64;  // words of a second-level map
  uint64_t** maps = nullptr;
  std::vector<size_t> made;  // the second-level maps made, by top index

  static bool split(uintptr_t a, size_t* hi, size_t* lo) {
    if (a >> 48) return false;
    *hi = (a >> 32) & 0xFFFF;
    *lo = (a >> PAGE_SHIFT) & (((size_t)1 << (32 - PAGE_SHIFT)) - 1);
    return true;
  }
  bool test(uintptr_t a) const {
    size_t hi, lo;
    return split(a, &hi, &lo) && maps && maps[hi] && bit(maps[hi], lo);
  }
  void set(uintptr_t a, bool on) {
    size_t hi, lo;
    if (!split(a, &hi, &lo)) return;
    if (!maps) {
      if (!on) return;
      // Both levels are mapped directly: zero pages the system gives only
      // where written, outside malloc's heap.
      void* top = mmap(nullptr, TOP * sizeof(uint64_t*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (top == MAP_FAILED) vesk_fatal("Out of memory\n");
      maps = (uint64_t**)top;
    }
    if (!maps[hi]) {
      if (!on) return;
      void* map = mmap(nullptr, SECOND * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) vesk_fatal("Out of memory\n");
      maps[hi] = (uint64_t*)map;
      made.push_back(hi);
    }
    if (on) set_bit(maps[hi], lo);
    else maps[hi][lo >> 6] &= ~((uint64_t)1 << (lo & 63));
  }
  void release() {
    if (!maps) return;
    for (size_t hi : made) munmap(maps[hi], SECOND * sizeof(uint64_t));
    made.clear();
    munmap(maps, TOP * sizeof(uint64_t*));
    maps = nullptr;
  }
};

// Every block the collector owns: a page is in pages and its region in
// page_regions from before its first cell is handed out until a sweep finds
// it empty; a large block is in large from its allocation until a sweep
// frees it.
struct Blocks {
  AddrTable pages;
  AddrTable large;
  RegionMap page_regions;
  RegionMap large_regions;
};

// The collector of one engine.
struct GcHeap {
  CellSources cells;
  Budget budget;
  Marking mark;
  PagePool pool;
  Blocks blocks;
};

}  // namespace heap
