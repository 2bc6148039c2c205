#include "runtime/gc.h"

#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/state.h"
#include "runtime/text.h"

using namespace heap;

namespace {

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

// The reserve is mapped from the system directly: untouched, it costs no
// memory, and taking and giving it back leaves malloc's own thresholds be.
void give_up_reserve() {
  if (rt().heap.pool.reserve) munmap(rt().heap.pool.reserve, RESERVE_SIZE);
  rt().heap.pool.reserve = nullptr;
}

template <class Attempt>
void* from_reserve(Attempt attempt) {
  give_up_reserve();
  void* p = attempt();
  if (!p) vesk_fatal("Out of memory\n");
  vesk_out_of_memory();
  return p;
}

__attribute__((noinline)) void push_scan_grown(const Scan& s) {
  try {
    rt().heap.mark.scans.push_back(s);
  } catch (const std::bad_alloc&) {
    give_up_reserve();
    try {
      rt().heap.mark.scans.push_back(s);
    } catch (const std::bad_alloc&) {
      vesk_fatal("Out of memory\n");
    }
  }
}

// Within capacity a push is a store: the growth, and what it does when the
// machine refuses, out of line.
inline void push_scan(const Scan& s) {
  if (s.count <= 0) return;
  std::vector<Scan>& scans = rt().heap.mark.scans;
  if (scans.size() < scans.capacity()) scans.push_back(s);
  else push_scan_grown(s);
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

// Removes a slot, moving back the slots after it in its run that may not
// stay past the hole (so that no probe for them stops there).
void table_remove(AddrTable& t, AddrSlot* slot) {
  size_t mask = t.capacity - 1;
  size_t hole = (size_t)(slot - t.slots);
  for (size_t j = (hole + 1) & mask; t.slots[j].addr; j = (j + 1) & mask) {
    size_t home = hash_addr(t.slots[j].addr, t.capacity);
    // The slot stays when its home is cyclically in (hole, j].
    if (((j - home) & mask) < ((j - hole) & mask)) continue;
    t.slots[hole] = t.slots[j];
    hole = j;
  }
  t.slots[hole] = {0, 0};
  t.count--;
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
  PagePool& pool = rt().heap.pool;
  try {
    pool.chunks.push_back((char*)aligned);
  } catch (const std::bad_alloc&) {
    munmap((void*)aligned, CHUNK_SIZE);
    return false;
  }
  pool.chunk_next = (char*)aligned;
  pool.chunk_end = (char*)tail;
  return true;
}

void* take_page() {
  if (FreePage* f = rt().heap.pool.hot) {
    rt().heap.pool.hot = f->next;
    rt().heap.pool.hot_count--;
    return f;
  }
  if (rt().heap.pool.released_count) return rt().heap.pool.released[--rt().heap.pool.released_count];
  if (rt().heap.pool.chunk_next == rt().heap.pool.chunk_end && !map_chunk()) return nullptr;
  void* p = rt().heap.pool.chunk_next;
  rt().heap.pool.chunk_next += PAGE_SIZE;
  return p;
}

void put_page(Page* pg) {
  FreePage* f = (FreePage*)pg;
  f->next = rt().heap.pool.hot;
  rt().heap.pool.hot = f;
  rt().heap.pool.hot_count++;
}

// Gives back the memory of the hot pages beyond keep. A page that finds no
// room in the array of released pages stays hot.
void release_hot_pages(size_t keep) {
  while (rt().heap.pool.hot_count > keep) {
    if (rt().heap.pool.released_count == rt().heap.pool.released_cap) {
      size_t cap = rt().heap.pool.released_cap ? 2 * rt().heap.pool.released_cap : 256;
      char** grown = (char**)realloc(rt().heap.pool.released, cap * sizeof(char*));
      if (!grown) return;
      rt().heap.pool.released = grown;
      rt().heap.pool.released_cap = cap;
    }
    FreePage* f = rt().heap.pool.hot;
    rt().heap.pool.hot = f->next;
    rt().heap.pool.hot_count--;
    madvise(f, PAGE_SIZE, MADV_DONTNEED);
    rt().heap.pool.released[rt().heap.pool.released_count++] = (char*)f;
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
  table_put(rt().heap.blocks.pages, (uintptr_t)mem, 0);
  rt().heap.blocks.page_regions.set((uintptr_t)mem, true);
  pg->next_open = rt().heap.cells.open[size_class];
  rt().heap.cells.open[size_class] = pg;
}

Page* page_of(const void* p) {
  uintptr_t base = (uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1);
  return rt().heap.blocks.page_regions.test(base) ? (Page*)base : nullptr;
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
  if (!rt().heap.blocks.large_regions.test((uintptr_t)p)) return false;
  AddrSlot* s = table_find(rt().heap.blocks.large, (uintptr_t)p);
  if (!s || (s->size & LARGE_MARK)) return false;
  s->size |= LARGE_MARK;
  return true;
}

void mark_class(Class* c) {
  for (; c && mark_block(c); c = c->parent) {
    gc_mark_dict(c->methods);
    if (mark_block(c->field_names))
      for (int32_t i = 0; i < c->field_count; i++) mark_block(str_block(c->field_names[i]));
    mark_block(c->field_hashes);
  }
}

// A dict's table past its entries in use has never been written: entries
// are taken in order and only a rebuild, into a new table, gives any back.
// (A list's room past its last element may have held popped ones.) Small
// cells count whole: their room is a few entries.
inline void note_unwritten(const Dict* d) {
  size_t room = (size_t)(d->capacity / 2 - dict_entries_used(d)) * sizeof(DictEntry);
  if (dict_block_bytes(d->capacity) > MAX_SMALL) rt().heap.budget.unwritten += room;
}

// Traces what a marked list, dict, function or instance refers to.
constexpr int32_t T_ARRAY = -1;  // a pending array of values
inline void defer(int32_t tag, void* object, int32_t count);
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
      if (mark_block(dict_tags(d))) note_unwritten(d);
      push_scan({nullptr, d->entries, dict_entries_used(d), 0});
      break;
    }
    case T_FUNCTION: gc_mark_env(((Function*)object)->closure); break;
    default: {
      Instance* inst = (Instance*)object;
      // Instances met in a row are mostly of one class.
      if (inst->cls != rt().heap.mark.last_class) {
        mark_class(inst->cls);
        rt().heap.mark.last_class = inst->cls;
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

__attribute__((always_inline)) inline void defer(int32_t tag, void* object, int32_t count) {
  __builtin_prefetch(object);
  __builtin_prefetch((char*)object + 64);
  if (rt().heap.mark.pending_count < PENDING) {
    rt().heap.mark.pending[(rt().heap.mark.pending_head + rt().heap.mark.pending_count++) % PENDING] = {tag, count,
                                                                                                        object};
    return;
  }
  Pending oldest = rt().heap.mark.pending[rt().heap.mark.pending_head];
  rt().heap.mark.pending[rt().heap.mark.pending_head] = {tag, count, object};
  rt().heap.mark.pending_head = (rt().heap.mark.pending_head + 1) % PENDING;
  run_pending(oldest);
}

// The references met less often, out of line, so that the common ones
// save no registers.
__attribute__((noinline)) void trace_rare(int32_t tag, void* p) {
  switch (tag) {
    case T_CLASS: mark_class((Class*)p); break;
    case T_ITERATOR: {
      Iterator* it = (Iterator*)p;
      if (!mark_block(it)) break;
      if (it->kind == ITER_LIST) rt().heap.mark.work.push_back(vlist((List*)it->source));
      else if (it->kind == ITER_DICT) rt().heap.mark.work.push_back(vdict((Dict*)it->source));
      else if (it->kind == ITER_STRING) mark_block(str_block((const char*)it->source));
      break;
    }
    case T_SUPER: {
      SuperRef* sup = (SuperRef*)p;
      if (mark_block(sup)) {
        mark_class(sup->cls);
        rt().heap.mark.work.push_back(vobj(T_INSTANCE, sup->self));
      }
      break;
    }
    default: break;
  }
}

inline void trace(int32_t tag, void* p) {
  switch (tag) {
    case T_STRING: mark_block(str_block((const char*)p)); break;
    case T_LIST:
    case T_DICT:
    case T_MODULE:
    case T_FUNCTION:
    case T_INSTANCE:
      if (mark_block(p)) defer(tag, p, 0);
      break;
    default: trace_rare(tag, p); break;
  }
}

inline void trace(const Value& v) { trace(v.tag, (void*)(uintptr_t)v.as.bits); }

// False for the values that hold no reference (the tags below T_STRING).
inline bool refers(const Value& v) { return v.tag >= T_STRING; }

void drain() {
  Marking& m = rt().heap.mark;
  for (;;) {
    if (!m.work.empty()) {
      Value v = m.work.back();
      m.work.pop_back();
      trace(v);
      continue;
    }
    if (m.scans.empty()) {
      if (!m.pending_count) return;
      Pending next = m.pending[m.pending_head];
      m.pending_head = (m.pending_head + 1) % PENDING;
      m.pending_count--;
      run_pending(next);
      continue;
    }
    size_t top = m.scans.size() - 1;
    Scan& s = m.scans[top];
    if (s.i >= s.count) {
      m.scans.pop_back();
      continue;
    }
    if (s.entries) {
      const DictEntry* e = &s.entries[s.i++];
      if (!e->key) continue;
      mark_block(str_block(e->key));
      if (refers(e->value)) trace(e->value);
      continue;
    }
    // Values are traced in a run until one of them adds work, which is
    // then done first. Nulls, booleans and numbers refer to nothing and
    // are passed over without a call.
    const Value* values = s.values;
    int32_t i = s.i;
    int32_t count = s.count;
    while (i < count) {
      const Value& v = values[i++];
      if (!refers(v)) continue;
      trace(v);
      if (m.scans.size() != top + 1 || !m.work.empty()) break;
    }
    m.scans[top].i = i;
  }
}

// The marked cells become the allocated ones; pages left without a live
// cell go to the pool of free pages.
void sweep_pages() {
  for (int c = 0; c < CLASS_COUNT; c++) {
    rt().heap.cells.free[c] = nullptr;
    rt().heap.cells.open[c] = nullptr;
    rt().heap.cells.runs[c] = {0, nullptr};
  }
  std::vector<Page*> empty;
  for (size_t s = 0; s < rt().heap.blocks.pages.capacity; s++) {
    if (!rt().heap.blocks.pages.slots[s].addr) continue;
    Page* pg = (Page*)rt().heap.blocks.pages.slots[s].addr;
    uint32_t live = 0;
    for (size_t w = 0; w < pg->words; w++) {
      pg->allocated[w] = pg->marked[w];
      live += (uint32_t)__builtin_popcountll(pg->marked[w]);
      pg->marked[w] = 0;
    }
    pg->allocated[pg->words - 1] |= pg->tail;
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(pg->cells, (size_t)pg->cell_count * pg->cell_size);
#endif
    pg->live = live;
    if (live == 0) {
      empty.push_back(pg);
      continue;
    }
    rt().heap.budget.live += (size_t)live * pg->cell_size;
    if (live < pg->cell_count) {
      pg->cursor = 0;
      pg->next_open = rt().heap.cells.open[pg->size_class];
      rt().heap.cells.open[pg->size_class] = pg;
    }
  }
  if (empty.empty()) return;
  table_filter(rt().heap.blocks.pages, [](const AddrSlot& s) { return ((Page*)s.addr)->live != 0; });
  for (Page* pg : empty) {
    rt().heap.blocks.page_regions.set((uintptr_t)pg, false);
    put_page(pg);
  }
}

void sweep_large() {
  bool freed = false;
  for (size_t s = 0; s < rt().heap.blocks.large.capacity; s++) {
    AddrSlot& slot = rt().heap.blocks.large.slots[s];
    if (!slot.addr) continue;
    if (slot.size & LARGE_MARK) {
      slot.size &= ~LARGE_MARK;
      rt().heap.budget.live += slot.size;
    } else {
      free((void*)slot.addr);
      slot.size = 0;
      freed = true;
    }
  }
  // A table that lost nothing stays as it is: rebuilding it clears a new
  // one, which a heap collected often would pay at every collection.
  if (freed) table_filter(rt().heap.blocks.large, [](const AddrSlot& s) { return s.size != 0; });
}

// Claims the clear cells of the next bitmap word that has any for the
// class's run, marking them all allocated at once.
void refill_run(int c) {
  for (;;) {
    Page* pg = rt().heap.cells.open[c];
    if (!pg) {
      new_page(c);
      continue;
    }
    for (uint32_t w = pg->cursor; w < pg->words; w++) {
      uint64_t clear = ~pg->allocated[w];
      if (clear) {
        pg->allocated[w] = ~(uint64_t)0;
        pg->cursor = w + 1;
        rt().heap.cells.runs[c] = {clear, pg->cells + (size_t)w * 64 * pg->cell_size};
        return;
      }
    }
    rt().heap.cells.open[c] = pg->next_open;
  }
}

// A cell of class c from the class's run, which has one.
inline void* take_from_run(Run& run, int c) {
  uint64_t low = run.clear & (0 - run.clear);
  run.clear ^= low;
  return run.base + (size_t)__builtin_ctzll(low) * CLASS_SIZES[c];
}

// Out of line, so that the common allocation saves no registers.
__attribute__((noinline)) void* take_from_new_run(int c) {
  refill_run(c);
  return take_from_run(rt().heap.cells.runs[c], c);
}

// The allocated bytes counted first, so that what is left is a tail call
// or a few loads and stores.
void* alloc_small(size_t size) {
  RuntimeState& r = rt();
  int c = CLASS_OF.of[(size + 15) / 16];
  r.heap.budget.allocated += CLASS_SIZES[c];
  if (r.heap.budget.allocated >= r.heap.budget.threshold) gc_set_pending(r, true);
  if (FreeCell* cell = r.heap.cells.free[c]) {
    r.heap.cells.free[c] = cell->next;
    return cell;
  }
  Run& run = r.heap.cells.runs[c];
  if (!run.clear) return take_from_new_run(c);
  return take_from_run(run, c);
}

// Null when the machine refuses the block and may_fail is set.
void* alloc_large(size_t size, bool may_fail) {
  gc_check_room(size);
  void* p = malloc(size);
  if (!p && may_fail) return nullptr;
  if (!p) p = from_reserve([&] { return malloc(size); });
  table_put(rt().heap.blocks.large, (uintptr_t)p, size);
  rt().heap.blocks.large_regions.set((uintptr_t)p, true);
  rt().heap.budget.allocated += size;
  return p;
}

__attribute__((noinline)) void* alloc_large_counted(size_t size, bool may_fail) {
  void* p = alloc_large(size, may_fail);
  if (rt().heap.budget.allocated >= rt().heap.budget.threshold) gc_set_pending(rt(), true);
  return p;
}

// The least allocation between collections for a run whose collections
// kept at most most_live bytes.
size_t least_threshold(size_t most_live) { return std::min(MIN_THRESHOLD, LEAST_THRESHOLD + KEPT_FACTOR * most_live); }

// What may be allocated before the next collection: until the heap holds
// HEAP_GROWTH more than the most any collection of the run kept, and at
// least the least threshold. The heap is sized by the most, not the last:
// a program whose live size swings (awfy havlak: 5 to 12 MB) then
// collects less often at the bottom of a swing, and its peak is set by the
// top of one; the peak pays that price once, not for every collection.
// The live size is taken without the arrays' unwritten room.
size_t next_threshold(Budget& b) {
  size_t kept = b.live - std::min(b.live, b.unwritten);
  b.most_live = std::max(b.most_live, kept);
  if (b.fixed_threshold) return b.fixed_threshold;
  size_t heap = b.most_live + b.most_live / HEAP_GROWTH_DIVISOR * HEAP_GROWTH_TIMES;
  return std::max(heap - kept, least_threshold(b.most_live));
}

// How much of the free pages stays touched after a collection: what the
// heap may take before the next one, and at least MIN_THRESHOLD; a quarter
// less than the last time at most, so that a heap whose live size swings
// (and its threshold with it) does not give pages back only to fault them
// in again at the next swing up.
size_t hot_bytes_kept(Budget& b) {
  b.hot_kept = std::max({b.threshold, MIN_THRESHOLD, b.hot_kept - b.hot_kept / 4});
  return b.hot_kept;
}

}  // namespace

// A request of 0 bytes takes the smallest cell.
void* gc_alloc(size_t size) { return size <= MAX_SMALL ? alloc_small(size) : alloc_large_counted(size, false); }

void* gc_try_alloc(size_t size) { return size <= MAX_SMALL ? alloc_small(size) : alloc_large_counted(size, true); }

void gc_check_room(size_t size) {
  RuntimeState& r = rt();
  if (r.gc.cap && size > r.gc.cap - std::min(r.gc.cap, r.heap.budget.live + r.heap.budget.allocated)) {
    r.gc.cap_exceeded = true;
    vesk_fatal("Memory limit exceeded (a block of %zu bytes)", size);
  }
}

void gc_keep_reserve() {
  PagePool& pool = rt().heap.pool;
  if (pool.reserve) return;
  void* p = mmap(nullptr, RESERVE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  pool.reserve = p == MAP_FAILED ? nullptr : p;
}

void gc_mark_value(Value v) {
  trace(v);
  drain();
}

void gc_mark_dict(Dict* d) {
  if (d && mark_block(d)) scan(T_DICT, d);
}

void gc_mark_env(Env* env) {
  for (; env && env->gc_epoch != rt().heap.mark.epoch; env = env->parent) {
    env->gc_epoch = rt().heap.mark.epoch;
    mark_block(env);
    if (env->vars) {
      gc_mark_dict(env->vars);
    } else {
      push_scan({env->slots, nullptr, env->layout->count, 0});
    }
  }
}

bool gc_owns(const void* p) { return page_of(p) != nullptr || rt().heap.blocks.large_regions.test((uintptr_t)p); }

namespace {

// Puts a small cell on its class's free list.
Page* free_cell(void* p) {
  Page* pg = (Page*)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1));
  FreeCell* cell = (FreeCell*)p;
  cell->next = rt().heap.cells.free[pg->size_class];
  rt().heap.cells.free[pg->size_class] = cell;
  return pg;
}

// The slot of the large block at p, or null when p is no such block.
AddrSlot* large_slot(const void* p) {
  if (page_of(p) || !rt().heap.blocks.large_regions.test((uintptr_t)p)) return nullptr;
  return table_find(rt().heap.blocks.large, (uintptr_t)p);
}

}  // namespace

void gc_free(void* p, size_t size) {
  size = (size + 7) & ~(size_t)7;
  if (size > MAX_SMALL) return;  // large blocks wait for the next collection
  Page* pg = free_cell(p);
  rt().heap.budget.allocated -= rt().heap.budget.allocated < pg->cell_size ? rt().heap.budget.allocated : pg->cell_size;
}

void gc_release(void* p, size_t size) {
  if (page_of(p)) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build leaves the cell unused until the next sweep,
    // poisoned, so that a use of a block given back too soon is reported.
    (void)size;
    __asan_poison_memory_region(p, ((Page*)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1)))->cell_size);
#else
    if (size <= MAX_SMALL) free_cell(p);
#endif
    return;
  }
  AddrSlot* s = large_slot(p);
  if (!s) return;
  table_remove(rt().heap.blocks.large, s);
  free(p);
}

void* gc_resize(void* p, size_t old_size, size_t new_size) {
  AddrSlot* s = new_size > MAX_SMALL ? large_slot(p) : nullptr;
  if (!s) {
    void* q = gc_try_alloc(new_size);
    if (!q) return nullptr;
    memcpy(q, p, std::min(old_size, new_size));
    gc_release(p, old_size);
    return q;
  }
  gc_check_room(new_size);
  void* q = realloc(p, new_size);
  if (!q) return nullptr;
  table_remove(rt().heap.blocks.large, s);
  table_put(rt().heap.blocks.large, (uintptr_t)q, new_size);
  rt().heap.blocks.large_regions.set((uintptr_t)q, true);
  rt().heap.budget.allocated += new_size;
  if (rt().heap.budget.allocated >= rt().heap.budget.threshold) gc_set_pending(rt(), true);
  return q;
}

void gc_collect(void (*mark_roots)()) {
  gc_set_pending(rt(), false);
  if (++rt().heap.mark.epoch == 0) rt().heap.mark.epoch = 1;
  rt().heap.mark.last_class = nullptr;
  rt().heap.budget.unwritten = 0;
  env_forget_released();
  mark_roots();
  gc_mark_value(rt().exc.value);
  drain();
  rt().heap.budget.live = 0;
  sweep_pages();
  sweep_large();
  rt().heap.budget.allocated = 0;
  rt().heap.budget.threshold = next_threshold(rt().heap.budget);
  release_hot_pages(HOT_PAGES_KEPT + hot_bytes_kept(rt().heap.budget) / PAGE_SIZE);
  gc_keep_reserve();
}

void gc_release_heap() {
  GcHeap& h = rt().heap;
  for (size_t s = 0; s < h.blocks.large.capacity; s++)
    if (h.blocks.large.slots[s].addr) free((void*)h.blocks.large.slots[s].addr);
  free(h.blocks.large.slots);
  free(h.blocks.pages.slots);
  h.blocks.large = {};
  h.blocks.pages = {};
  h.blocks.page_regions.release();
  h.blocks.large_regions.release();
#if defined(__SANITIZE_ADDRESS__)
  for (char* chunk : h.pool.chunks) __asan_unpoison_memory_region(chunk, CHUNK_SIZE);
#endif
  for (char* chunk : h.pool.chunks) munmap(chunk, CHUNK_SIZE);
  h.pool.chunks.clear();
  free(h.pool.released);
  give_up_reserve();
  h.pool = {};
  h.cells = {};
}

void gc_set_fixed_threshold(size_t bytes) {
  rt().heap.budget.fixed_threshold = bytes;
  rt().heap.budget.threshold = bytes ? bytes : least_threshold(0);
  rt().heap.budget.most_live = 0;
  rt().heap.budget.hot_kept = 0;
}

size_t gc_live_bytes() { return rt().heap.budget.live; }

bool gc_due() {
  const GcHeap& h = rt().heap;
  return h.budget.allocated >= h.budget.threshold || !h.pool.reserve;
}
