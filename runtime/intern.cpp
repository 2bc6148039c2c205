#include "runtime/intern.h"

#include <cstdlib>
#include <cstring>

#include "runtime/error.h"
#include "runtime/text.h"

namespace {

struct Slot {
  const char* text;
  uint32_t hash;
  uint32_t space;
};

// Open addressing over the texts of every live load space; a lookup finds
// only those of the current one.
struct InternTable {
  Slot* slots;
  uint32_t capacity;  // power of two, or 0 before the first text
  uint32_t count;
  uint32_t space;  // id of the current load space
};
InternTable g_interned = {nullptr, 0, 0, 1};  // the shared space current

void insert(Slot* slots, uint32_t capacity, const Slot& s) {
  uint32_t i = s.hash & (capacity - 1);
  while (slots[i].text) i = (i + 1) & (capacity - 1);
  slots[i] = s;
}

// Rebuilds the table at capacity without the texts of space drop (0: none).
void rebuild(uint32_t capacity, uint32_t drop) {
  Slot* slots = (Slot*)calloc(capacity, sizeof(Slot));
  if (!slots) vesk_fatal("Out of memory\n");
  g_interned.count = 0;
  for (uint32_t i = 0; i < g_interned.capacity; i++)
    if (g_interned.slots[i].text && g_interned.slots[i].space != drop) {
      insert(slots, capacity, g_interned.slots[i]);
      g_interned.count++;
    }
  free(g_interned.slots);
  g_interned.slots = slots;
  g_interned.capacity = capacity;
}

void grow() { rebuild(g_interned.capacity ? g_interned.capacity * 2 : 1024, 0); }

}  // namespace

const char* intern(const char* text, uint32_t hash) {
  // One-byte names and constants share the strings that indexing and
  // iteration produce, so comparing a character with a constant usually
  // succeeds on the pointers.
  if (text[0] && !text[1]) return vesk_one_byte_string((unsigned char)text[0]);
  if (2 * (g_interned.count + 1) > g_interned.capacity) grow();
  uint32_t i = hash & (g_interned.capacity - 1);
  while (g_interned.slots[i].text) {
    const Slot& s = g_interned.slots[i];
    if (s.hash == hash && s.space == g_interned.space && strcmp(s.text, text) == 0) return s.text;
    i = (i + 1) & (g_interned.capacity - 1);
  }
  g_interned.slots[i] = {text, hash, g_interned.space};
  g_interned.count++;
  return text;
}

void intern_set_space(uint32_t space) { g_interned.space = space; }

void intern_forget_space(uint32_t space) {
  if (!g_interned.capacity || !space) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < g_interned.capacity; i++)
    kept += g_interned.slots[i].text && g_interned.slots[i].space != space;
  uint32_t capacity = 1024;
  while (capacity < 4 * kept) capacity *= 2;
  rebuild(capacity, space);
}
