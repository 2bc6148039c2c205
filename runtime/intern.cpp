#include "runtime/intern.h"

#include <cstdlib>
#include <cstring>

#include "runtime/error.h"
#include "runtime/text.h"

uint32_t g_intern_space = 1;  // the shared space's

namespace {

struct Slot {
  const char* text;
  uint32_t hash;
  uint32_t space;
};

Slot* g_slots = nullptr;
uint32_t g_capacity = 0;  // power of two
uint32_t g_count = 0;

void insert(Slot* slots, uint32_t capacity, const Slot& s) {
  uint32_t i = s.hash & (capacity - 1);
  while (slots[i].text) i = (i + 1) & (capacity - 1);
  slots[i] = s;
}

// Rebuilds the table at capacity without the texts of space drop (0: none).
void rebuild(uint32_t capacity, uint32_t drop) {
  Slot* slots = (Slot*)calloc(capacity, sizeof(Slot));
  if (!slots) vesk_fatal("Out of memory\n");
  g_count = 0;
  for (uint32_t i = 0; i < g_capacity; i++)
    if (g_slots[i].text && g_slots[i].space != drop) {
      insert(slots, capacity, g_slots[i]);
      g_count++;
    }
  free(g_slots);
  g_slots = slots;
  g_capacity = capacity;
}

void grow() { rebuild(g_capacity ? g_capacity * 2 : 1024, 0); }

}  // namespace

const char* intern(const char* text, uint32_t hash) {
  // One-byte names and constants share the strings that indexing and
  // iteration produce, so comparing a character with a constant usually
  // succeeds on the pointers.
  if (text[0] && !text[1]) return vesk_one_byte_string((unsigned char)text[0]);
  if (2 * (g_count + 1) > g_capacity) grow();
  uint32_t i = hash & (g_capacity - 1);
  while (g_slots[i].text) {
    if (g_slots[i].hash == hash && g_slots[i].space == g_intern_space && strcmp(g_slots[i].text, text) == 0)
      return g_slots[i].text;
    i = (i + 1) & (g_capacity - 1);
  }
  g_slots[i] = {text, hash, g_intern_space};
  g_count++;
  return text;
}

void intern_forget_space(uint32_t space) {
  if (!g_capacity || !space) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < g_capacity; i++) kept += g_slots[i].text && g_slots[i].space != space;
  uint32_t capacity = 1024;
  while (capacity < 4 * kept) capacity *= 2;
  rebuild(capacity, space);
}
