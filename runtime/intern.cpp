#include "runtime/intern.h"

#include <cstdlib>
#include <cstring>

#include "runtime/error.h"
#include "runtime/text.h"

namespace {

struct Slot {
  const char* text;
  uint32_t hash;
};

Slot* g_slots = nullptr;
uint32_t g_capacity = 0;  // power of two
uint32_t g_count = 0;

void insert(Slot* slots, uint32_t capacity, const char* text, uint32_t hash) {
  uint32_t i = hash & (capacity - 1);
  while (slots[i].text) i = (i + 1) & (capacity - 1);
  slots[i] = {text, hash};
}

void grow() {
  uint32_t capacity = g_capacity ? g_capacity * 2 : 1024;
  Slot* slots = (Slot*)calloc(capacity, sizeof(Slot));
  if (!slots) vesk_fatal("Out of memory\n");
  for (uint32_t i = 0; i < g_capacity; i++)
    if (g_slots[i].text) insert(slots, capacity, g_slots[i].text, g_slots[i].hash);
  free(g_slots);
  g_slots = slots;
  g_capacity = capacity;
}

}  // namespace

const char* intern(const char* text, uint32_t hash) {
  // One-byte names and constants share the strings that indexing and
  // iteration produce, so comparing a character with a constant usually
  // succeeds on the pointers.
  if (text[0] && !text[1]) return vesk_one_byte_string((unsigned char)text[0]);
  if (2 * (g_count + 1) > g_capacity) grow();
  uint32_t i = hash & (g_capacity - 1);
  while (g_slots[i].text) {
    if (g_slots[i].hash == hash && strcmp(g_slots[i].text, text) == 0) return g_slots[i].text;
    i = (i + 1) & (g_capacity - 1);
  }
  g_slots[i] = {text, hash};
  g_count++;
  return text;
}
