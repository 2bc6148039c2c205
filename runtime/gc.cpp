#include "runtime/gc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <vector>

#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/text.h"

GcControl g_gc = {0, false, 0, false};

namespace {

constexpr size_t MIN_THRESHOLD = (size_t)2 << 20;

// Small objects live in 64 KiB pages of equal cells, one size class per
// page; a page's header holds its bitmaps. Larger objects are single
// malloc blocks kept in an address table.
constexpr size_t PAGE_SIZE = (size_t)1 << 16;
constexpr size_t MAX_CELLS = PAGE_SIZE / 16;
// Steps of at most a quarter above 128 bytes: most objects are a header
// and a few 16-byte values, and a coarser step wastes a large share of them.
constexpr size_t CLASS_SIZES[] = {16,  32,  48,  64,  80,  96,  112, 128, 160,  192,  224,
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
  FreeCell* free[CLASS_COUNT];
  Run runs[CLASS_COUNT];
  Page* open[CLASS_COUNT];  // the pages that may have clear cells, searched in order
};
CellSources g_cells;

// Size in 16-byte units -> size class.
struct ClassTable {
  uint8_t of[MAX_SMALL / 16 + 1];
  constexpr ClassTable() : of() {
    int c = 0;
    for (size_t units = 0; units <= MAX_SMALL / 16; units++) {
      while (CLASS_SIZES[c] < units * 16) c++;
      of[units] = (uint8_t)c;
    }
  }
};
constexpr ClassTable CLASS_OF;

inline size_t cell_index(const Page* pg, const void* p) {
  return (size_t)(((uint64_t)((const char*)p - pg->cells) * pg->reciprocal) >> 32);
}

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
// each collection sets from the live size it found (or to the fixed one a
// test asked for).
struct Budget {
  size_t allocated;  // bytes since the last collection, less what gc_free gave back
  size_t live;       // bytes the last collection kept
  size_t threshold;
  size_t fixed_threshold;  // 0: adapt to the live size
};
Budget g_budget = {0, 0, MIN_THRESHOLD, 0};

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
  uint32_t epoch;
  std::vector<Value> work;
  std::vector<Scan> scans;
  Pending pending[PENDING];
  uint32_t pending_head;
  uint32_t pending_count;
  Class* last_class;  // the class marked last in this collection
};
Marking g_mark = {1, {}, {}, {}, 0, 0, nullptr};

// Memory given up when the machine refuses an allocation that has no way
// to fail: the allocation is served and the run raises "Out of memory" at
// its next check. Taken again after a collection.
constexpr size_t RESERVE_SIZE = (size_t)32 << 20;

// Pages are carved from chunks mapped from the system and never unmapped. A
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
  char* chunk_next;  // the rest of the current chunk, not yet carved
  char* chunk_end;
  FreePage* hot;
  size_t hot_count;
  // Pages whose memory went back to the system: their contents read as
  // zero, so they are kept in an array of their own instead of a list
  // through them.
  char** released;
  size_t released_count;
  size_t released_cap;
  void* reserve;  // null while given up
};
PagePool g_pool = {};

template <class Attempt>
void* from_reserve(Attempt attempt) {
  free(g_pool.reserve);
  g_pool.reserve = nullptr;
  void* p = attempt();
  if (!p) vesk_fatal("Out of memory\n");
  vesk_out_of_memory();
  return p;
}

void push_scan(const Scan& s) {
  if (s.count <= 0) return;
  try {
    g_mark.scans.push_back(s);
  } catch (const std::bad_alloc&) {
    free(g_pool.reserve);
    g_pool.reserve = nullptr;
    try {
      g_mark.scans.push_back(s);
    } catch (const std::bad_alloc&) {
      vesk_fatal("Out of memory\n");
    }
  }
}

inline size_t hash_addr(uintptr_t a, size_t capacity) {
  return (size_t)(((a >> 4) * 0x9E3779B97F4A7C15ull) >> 24) & (capacity - 1);
}

void table_put(AddrTable& t, uintptr_t addr, size_t size);

void table_rehash(AddrTable& t, size_t capacity) {
  AddrSlot* old = t.slots;
  size_t old_capacity = t.capacity;
  AddrSlot* slots = (AddrSlot*)calloc(capacity, sizeof(AddrSlot));
  if (!slots) slots = (AddrSlot*)from_reserve([&] { return calloc(capacity, sizeof(AddrSlot)); });
  t.slots = slots;
  t.capacity = capacity;
  t.count = 0;
  for (size_t i = 0; i < old_capacity; i++)
    if (old[i].addr) table_put(t, old[i].addr, old[i].size);
  free(old);
}

void table_put(AddrTable& t, uintptr_t addr, size_t size) {
  if (2 * (t.count + 1) > t.capacity) table_rehash(t, t.capacity ? t.capacity * 2 : 1024);
  size_t i = hash_addr(addr, t.capacity);
  while (t.slots[i].addr) i = (i + 1) & (t.capacity - 1);
  t.slots[i] = {addr, size};
  t.count++;
}

AddrSlot* table_find(const AddrTable& t, uintptr_t addr) {
  if (!t.capacity) return nullptr;
  size_t i = hash_addr(addr, t.capacity);
  while (t.slots[i].addr) {
    if (t.slots[i].addr == addr) return &t.slots[i];
    i = (i + 1) & (t.capacity - 1);
  }
  return nullptr;
}

// Keeps the given slots of a table, by rebuilding it.
template <class Keep>
void table_filter(AddrTable& t, Keep keep) {
  AddrSlot* old = t.slots;
  size_t old_capacity = t.capacity;
  size_t kept = 0;
  for (size_t i = 0; i < old_capacity; i++)
    if (old[i].addr && keep(old[i])) kept++;
  size_t capacity = 1024;
  while (capacity < 4 * kept) capacity *= 2;
  AddrSlot* slots = (AddrSlot*)calloc(capacity, sizeof(AddrSlot));
  if (!slots) slots = (AddrSlot*)from_reserve([&] { return calloc(capacity, sizeof(AddrSlot)); });
  t.slots = slots;
  t.capacity = capacity;
  t.count = 0;
  for (size_t i = 0; i < old_capacity; i++)
    if (old[i].addr && keep(old[i])) table_put(t, old[i].addr, old[i].size);
  free(old);
}

inline bool bit(const uint64_t* bits, size_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
inline void set_bit(uint64_t* bits, size_t i) { bits[i >> 6] |= (uint64_t)1 << (i & 63); }

// One bit per 64 KiB region of the address space, in second-level maps of
// 2^16 regions made on first use: whether the region is a page of small
// cells, and whether a large block may start in it (never cleared, so only
// a hint in front of the table of large blocks). Marking asks for every
// pointer it meets, most of them into pages or into loaded code.
struct RegionMap {
  uint64_t* maps[1 << 16];

  static bool split(uintptr_t a, size_t* hi, size_t* lo) {
    if (a >> 48) return false;
    *hi = (a >> 32) & 0xFFFF;
    *lo = (a >> 16) & 0xFFFF;
    return true;
  }
  bool test(uintptr_t a) const {
    size_t hi, lo;
    return split(a, &hi, &lo) && maps[hi] && bit(maps[hi], lo);
  }
  void set(uintptr_t a, bool on) {
    size_t hi, lo;
    if (!split(a, &hi, &lo)) return;
    if (!maps[hi]) {
      if (!on) return;
      maps[hi] = (uint64_t*)calloc(1 << 10, sizeof(uint64_t));
      if (!maps[hi]) vesk_fatal("Out of memory\n");
    }
    if (on) set_bit(maps[hi], lo);
    else maps[hi][lo >> 6] &= ~((uint64_t)1 << (lo & 63));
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
Blocks g_blocks;

bool map_chunk() {
  size_t span = CHUNK_SIZE + PAGE_SIZE;
  void* mem = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  // Trims the mapping to a PAGE_SIZE-aligned chunk.
  uintptr_t start = (uintptr_t)mem;
  uintptr_t aligned = (start + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
  if (aligned > start) munmap(mem, aligned - start);
  uintptr_t tail = aligned + CHUNK_SIZE;
  if (start + span > tail) munmap((void*)tail, start + span - tail);
  g_pool.chunk_next = (char*)aligned;
  g_pool.chunk_end = (char*)tail;
  return true;
}

void* take_page() {
  if (FreePage* f = g_pool.hot) {
    g_pool.hot = f->next;
    g_pool.hot_count--;
    return f;
  }
  if (g_pool.released_count) return g_pool.released[--g_pool.released_count];
  if (g_pool.chunk_next == g_pool.chunk_end && !map_chunk()) return nullptr;
  void* p = g_pool.chunk_next;
  g_pool.chunk_next += PAGE_SIZE;
  return p;
}

void put_page(Page* pg) {
  FreePage* f = (FreePage*)pg;
  f->next = g_pool.hot;
  g_pool.hot = f;
  g_pool.hot_count++;
}

// Gives back the memory of the hot pages beyond keep. A page that finds no
// room in the array of released pages stays hot.
void release_hot_pages(size_t keep) {
  while (g_pool.hot_count > keep) {
    if (g_pool.released_count == g_pool.released_cap) {
      size_t cap = g_pool.released_cap ? 2 * g_pool.released_cap : 256;
      char** grown = (char**)realloc(g_pool.released, cap * sizeof(char*));
      if (!grown) return;
      g_pool.released = grown;
      g_pool.released_cap = cap;
    }
    FreePage* f = g_pool.hot;
    g_pool.hot = f->next;
    g_pool.hot_count--;
    madvise(f, PAGE_SIZE, MADV_DONTNEED);
    g_pool.released[g_pool.released_count++] = (char*)f;
  }
}

void new_page(int size_class) {
  void* mem = take_page();
  if (!mem) mem = from_reserve([] { return take_page(); });
  Page* pg = (Page*)mem;
  memset(pg, 0, sizeof(Page));
  pg->cell_size = (uint32_t)CLASS_SIZES[size_class];
  pg->reciprocal = (uint32_t)((((uint64_t)1 << 32) + pg->cell_size - 1) / pg->cell_size);
  pg->size_class = size_class;
  size_t header = (sizeof(Page) + 15) & ~(size_t)15;
  pg->cells = (char*)mem + header;
  pg->cell_count = (uint32_t)((PAGE_SIZE - header) / pg->cell_size);
  pg->words = (pg->cell_count + 63) / 64;
  pg->tail = pg->cell_count % 64 ? ~(uint64_t)0 << (pg->cell_count % 64) : 0;
  pg->allocated[pg->words - 1] = pg->tail;
  // Known before any cell is handed out: an unknown page's objects would
  // never be marked.
  table_put(g_blocks.pages, (uintptr_t)mem, 0);
  g_blocks.page_regions.set((uintptr_t)mem, true);
  pg->next_open = g_cells.open[size_class];
  g_cells.open[size_class] = pg;
}

Page* page_of(const void* p) {
  uintptr_t base = (uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1);
  return g_blocks.page_regions.test(base) ? (Page*)base : nullptr;
}

// True the first time a collected object is reached. A pointer into the
// middle of a small object marks that object; addresses outside the
// collected heap (loaded code, static data) are not traced.
bool mark_block(const void* p) {
  if (!p) return false;
  if (Page* pg = page_of(p)) {
    if ((const char*)p < pg->cells) return false;
    size_t i = cell_index(pg, p);
    if (i >= pg->cell_count || !bit(pg->allocated, i) || bit(pg->marked, i)) return false;
    set_bit(pg->marked, i);
    return true;
  }
  if (!g_blocks.large_regions.test((uintptr_t)p)) return false;
  AddrSlot* s = table_find(g_blocks.large, (uintptr_t)p);
  if (!s || (s->size & LARGE_MARK)) return false;
  s->size |= LARGE_MARK;
  return true;
}

void mark_class(Class* c) {
  for (; c && mark_block(c); c = c->parent) {
    gc_mark_dict(c->methods);
    if (mark_block(c->field_names))
      for (int32_t i = 0; i < c->field_count; i++) mark_block(c->field_names[i]);
    mark_block(c->field_hashes);
  }
}

// Traces what a marked list, dict, function or instance refers to.
constexpr int32_t T_ARRAY = -1;  // a pending array of values
void defer(int32_t tag, void* object, int32_t count);
void scan(int32_t tag, void* object) {
  switch (tag) {
    case T_LIST: {
      List* l = (List*)object;
      mark_block(l->items);
      if (l->count > 0) defer(T_ARRAY, l->items, l->count);
      break;
    }
    case T_DICT:
    case T_MODULE: {
      Dict* d = (Dict*)object;
      mark_block(d->entries);
      push_scan({nullptr, d->entries, d->capacity, 0});
      break;
    }
    case T_FUNCTION:
      gc_mark_env(((Function*)object)->closure);
      break;
    default: {
      Instance* inst = (Instance*)object;
      // Instances met in a row are mostly of one class.
      if (inst->cls != g_mark.last_class) {
        mark_class(inst->cls);
        g_mark.last_class = inst->cls;
      }
      if (inst->fields != instance_inline_fields(inst)) mark_block(inst->fields);
      push_scan({inst->fields, nullptr, inst->cap, 0});
      break;
    }
  }
}

void run_pending(const Pending& p) {
  if (p.tag == T_ARRAY) push_scan({(const Value*)p.object, nullptr, p.count, 0});
  else scan(p.tag, p.object);
}

void defer(int32_t tag, void* object, int32_t count) {
  __builtin_prefetch(object);
  __builtin_prefetch((char*)object + 64);
  if (g_mark.pending_count < PENDING) {
    g_mark.pending[(g_mark.pending_head + g_mark.pending_count++) % PENDING] = {tag, count, object};
    return;
  }
  Pending oldest = g_mark.pending[g_mark.pending_head];
  g_mark.pending[g_mark.pending_head] = {tag, count, object};
  g_mark.pending_head = (g_mark.pending_head + 1) % PENDING;
  run_pending(oldest);
}

void trace(int32_t tag, void* p) {
  switch (tag) {
    case T_STRING:
      mark_block(p);
      break;
    case T_LIST:
    case T_DICT:
    case T_MODULE:
    case T_FUNCTION:
    case T_INSTANCE:
      if (mark_block(p)) defer(tag, p, 0);
      break;
    case T_CLASS:
      mark_class((Class*)p);
      break;
    case T_ITERATOR: {
      Iterator* it = (Iterator*)p;
      if (!mark_block(it)) break;
      if (it->kind == ITER_LIST) g_mark.work.push_back(vlist((List*)it->source));
      else if (it->kind == ITER_DICT) g_mark.work.push_back(vdict((Dict*)it->source));
      else mark_block(it->source);
      break;
    }
    case T_SUPER: {
      SuperRef* sup = (SuperRef*)p;
      if (mark_block(sup)) {
        mark_class(sup->cls);
        g_mark.work.push_back(vobj(T_INSTANCE, sup->self));
      }
      break;
    }
    default:
      break;
  }
}

inline void trace(const Value& v) { trace(v.tag, (void*)(uintptr_t)v.as.bits); }

void drain() {
  for (;;) {
    if (!g_mark.work.empty()) {
      Value v = g_mark.work.back();
      g_mark.work.pop_back();
      trace(v);
      continue;
    }
    if (g_mark.scans.empty()) {
      if (!g_mark.pending_count) return;
      Pending next = g_mark.pending[g_mark.pending_head];
      g_mark.pending_head = (g_mark.pending_head + 1) % PENDING;
      g_mark.pending_count--;
      run_pending(next);
      continue;
    }
    size_t top = g_mark.scans.size() - 1;
    Scan& s = g_mark.scans[top];
    if (s.i >= s.count) {
      g_mark.scans.pop_back();
      continue;
    }
    if (s.entries) {
      const DictEntry* e = &s.entries[s.i++];
      if (e->used != 1) continue;
      mark_block(e->key);
      trace(e->value);
      continue;
    }
    // Values are traced in a run until one of them adds work, which is
    // then done first.
    const Value* values = s.values;
    int32_t i = s.i;
    int32_t count = s.count;
    while (i < count && g_mark.scans.size() == top + 1 && g_mark.work.empty()) trace(values[i++]);
    g_mark.scans[top].i = i;
  }
}

// The marked cells become the allocated ones; pages left without a live
// cell go to the pool of free pages.
void sweep_pages() {
  for (int c = 0; c < CLASS_COUNT; c++) {
    g_cells.free[c] = nullptr;
    g_cells.open[c] = nullptr;
    g_cells.runs[c] = {0, nullptr};
  }
  std::vector<Page*> empty;
  for (size_t s = 0; s < g_blocks.pages.capacity; s++) {
    if (!g_blocks.pages.slots[s].addr) continue;
    Page* pg = (Page*)g_blocks.pages.slots[s].addr;
    uint32_t live = 0;
    for (size_t w = 0; w < pg->words; w++) {
      pg->allocated[w] = pg->marked[w];
      live += (uint32_t)__builtin_popcountll(pg->marked[w]);
      pg->marked[w] = 0;
    }
    pg->allocated[pg->words - 1] |= pg->tail;
    pg->live = live;
    if (live == 0) {
      empty.push_back(pg);
      continue;
    }
    g_budget.live += (size_t)live * pg->cell_size;
    if (live < pg->cell_count) {
      pg->cursor = 0;
      pg->next_open = g_cells.open[pg->size_class];
      g_cells.open[pg->size_class] = pg;
    }
  }
  if (empty.empty()) return;
  table_filter(g_blocks.pages, [](const AddrSlot& s) { return ((Page*)s.addr)->live != 0; });
  for (Page* pg : empty) {
    g_blocks.page_regions.set((uintptr_t)pg, false);
    put_page(pg);
  }
}

void sweep_large() {
  for (size_t s = 0; s < g_blocks.large.capacity; s++) {
    AddrSlot& slot = g_blocks.large.slots[s];
    if (!slot.addr) continue;
    if (slot.size & LARGE_MARK) {
      slot.size &= ~LARGE_MARK;
      g_budget.live += slot.size;
    } else {
      free((void*)slot.addr);
      slot.size = 0;
    }
  }
  table_filter(g_blocks.large, [](const AddrSlot& s) { return s.size != 0; });
}

// Claims the clear cells of the next bitmap word that has any for the
// class's run, marking them all allocated at once.
void refill_run(int c) {
  for (;;) {
    Page* pg = g_cells.open[c];
    if (!pg) {
      new_page(c);
      continue;
    }
    for (uint32_t w = pg->cursor; w < pg->words; w++) {
      uint64_t clear = ~pg->allocated[w];
      if (clear) {
        pg->allocated[w] = ~(uint64_t)0;
        pg->cursor = w + 1;
        g_cells.runs[c] = {clear, pg->cells + (size_t)w * 64 * pg->cell_size};
        return;
      }
    }
    g_cells.open[c] = pg->next_open;
  }
}

void* alloc_small(size_t size) {
  int c = CLASS_OF.of[(size + 15) / 16];
  g_budget.allocated += CLASS_SIZES[c];
  if (FreeCell* cell = g_cells.free[c]) {
    g_cells.free[c] = cell->next;
    return cell;
  }
  if (!g_cells.runs[c].clear) refill_run(c);
  Run& run = g_cells.runs[c];
  uint64_t low = run.clear & (0 - run.clear);
  run.clear ^= low;
  return run.base + (size_t)__builtin_ctzll(low) * CLASS_SIZES[c];
}

// Null when the machine refuses the block and may_fail is set.
void* alloc_large(size_t size, bool may_fail) {
  if (g_gc.cap && size > g_gc.cap - std::min(g_gc.cap, g_budget.live + g_budget.allocated)) {
    g_gc.cap_exceeded = true;
    vesk_fatal("Memory limit exceeded (a block of %zu bytes)", size);
  }
  void* p = malloc(size);
  if (!p && may_fail) return nullptr;
  if (!p) p = from_reserve([&] { return malloc(size); });
  table_put(g_blocks.large, (uintptr_t)p, size);
  g_blocks.large_regions.set((uintptr_t)p, true);
  g_budget.allocated += size;
  return p;
}

}  // namespace

void* gc_alloc(size_t size) {
  if (size == 0) size = 8;
  void* p = size <= MAX_SMALL ? alloc_small(size) : alloc_large(size, false);
  if (g_budget.allocated >= g_budget.threshold) g_gc.pending = true;
  return p;
}

void* gc_try_alloc(size_t size) {
  if (size <= MAX_SMALL) return gc_alloc(size);
  void* p = alloc_large(size, true);
  if (g_budget.allocated >= g_budget.threshold) g_gc.pending = true;
  return p;
}

void gc_keep_reserve() {
  if (!g_pool.reserve) g_pool.reserve = malloc(RESERVE_SIZE);
}

void gc_mark_value(Value v) {
  trace(v);
  drain();
}

void gc_mark_dict(Dict* d) {
  if (d && mark_block(d)) scan(T_DICT, d);
}

void gc_mark_env(Env* env) {
  for (; env && env->gc_epoch != g_mark.epoch; env = env->parent) {
    env->gc_epoch = g_mark.epoch;
    mark_block(env);
    if (env->vars) {
      gc_mark_dict(env->vars);
    } else {
      push_scan({env->slots, nullptr, env->layout->count, 0});
    }
  }
}

void gc_free(void* p, size_t size) {
  size = (size + 7) & ~(size_t)7;
  if (size > MAX_SMALL) return;  // large blocks wait for the next collection
  Page* pg = (Page*)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1));
  FreeCell* cell = (FreeCell*)p;
  cell->next = g_cells.free[pg->size_class];
  g_cells.free[pg->size_class] = cell;
  g_budget.allocated -= g_budget.allocated < pg->cell_size ? g_budget.allocated : pg->cell_size;
}

void gc_collect(void (*mark_roots)()) {
  g_gc.pending = false;
  if (++g_mark.epoch == 0) g_mark.epoch = 1;
  g_mark.last_class = nullptr;
  env_forget_released();
  mark_roots();
  gc_mark_value(g_throw.value);
  drain();
  g_budget.live = 0;
  sweep_pages();
  sweep_large();
  // Freed addresses may now be reused by other strings.
  memset(g_strlen_cache, 0, sizeof g_strlen_cache);
  g_budget.allocated = 0;
  g_budget.threshold = g_budget.fixed_threshold ? g_budget.fixed_threshold
                       : g_budget.live > MIN_THRESHOLD ? g_budget.live
                                                       : MIN_THRESHOLD;
  release_hot_pages(HOT_PAGES_KEPT + g_budget.threshold / PAGE_SIZE);
  gc_keep_reserve();
}

void gc_set_fixed_threshold(size_t bytes) {
  g_budget.fixed_threshold = bytes;
  g_budget.threshold = bytes ? bytes : MIN_THRESHOLD;
}

size_t gc_live_bytes() { return g_budget.live; }
