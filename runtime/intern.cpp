/*
 * Keeps an open-addressing table, probed linearly, that gives the texts of a load space one
 * pointer each. A lookup starts at the hash masked by the capacity and stops at the first empty
 * slot, so the table is kept at most half full and no slot is emptied on its own: dropping a space
 * rebuilds the whole table. One-byte texts bypass it.
 */
#include "runtime/intern.h"

#include <cstdlib>
#include <cstring>

#include "runtime/error.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace {

using Slot = InternSlot;

// Compares no texts: rebuild passes entries that are already distinct, into a table with room for
// them.
void insert(Slot* slots, uint32_t capacity, const Slot& s) {
  uint32_t i = s.hash & (capacity - 1);
  while (slots[i].text) i = (i + 1) & (capacity - 1);
  slots[i] = s;
}

// Rebuilds the table at capacity without the texts of space drop (0: none).
void rebuild(uint32_t capacity, uint32_t drop) {
  // Zeroed memory matters here: a null text is what marks a slot as empty.
  Slot* slots = (Slot*)calloc(capacity, sizeof(Slot));
  if (!slots) vesk_fatal("Out of memory\n");
  rt().interned.count = 0;
  for (uint32_t i = 0; i < rt().interned.capacity; i++)
    if (rt().interned.slots[i].text && rt().interned.slots[i].space != drop) {
      insert(slots, capacity, rt().interned.slots[i]);
      rt().interned.count++;
    }
  free(rt().interned.slots);
  rt().interned.slots = slots;
  rt().interned.capacity = capacity;
}

void grow() { rebuild(rt().interned.capacity ? rt().interned.capacity * 2 : 1024, 0); }

}  // namespace

const char* intern(const char* text) {
  // One-byte names and constants share the strings that indexing and
  // iteration produce, so comparing a character with a constant usually
  // succeeds on the pointers.
  if (text[0] && !text[1]) return vesk_one_byte_string((unsigned char)text[0]);
  uint32_t hash = str_hash(text);
  // Must come before the index is computed, since growing changes the mask. With 1024 slots, 512
  // texts fit and the next call doubles the table; a capacity of 0 gets its first 1024 slots here.
  if (2 * (rt().interned.count + 1) > rt().interned.capacity) grow();
  uint32_t i = hash & (rt().interned.capacity - 1);
  while (rt().interned.slots[i].text) {
    const Slot& s = rt().interned.slots[i];
    // An equal text of another space is passed over, so one text may fill several slots.
    if (s.hash == hash && s.space == rt().interned.space && str_equal(s.text, text)) return s.text;
    i = (i + 1) & (rt().interned.capacity - 1);
  }
  rt().interned.slots[i] = {text, hash, rt().interned.space};
  rt().interned.count++;
  return text;
}

const char* intern_bytes(const char* bytes, size_t len) {
  if (len == 1) return vesk_one_byte_string((unsigned char)bytes[0]);
  uint32_t hash = vesk_hash_bytes(bytes, len);
  if (2 * (rt().interned.count + 1) > rt().interned.capacity) grow();
  uint32_t i = hash & (rt().interned.capacity - 1);
  while (rt().interned.slots[i].text) {
    const Slot& s = rt().interned.slots[i];
    if (s.hash == hash && s.space == rt().interned.space && vesk_strlen(s.text) == len &&
        memcmp(s.text, bytes, len) == 0)
      return s.text;
    i = (i + 1) & (rt().interned.capacity - 1);
  }
  char* text = str_alloc(len);
  memcpy(text, bytes, len);
  str_head(text)->hash = hash;
  rt().interned.slots[i] = {text, hash, rt().interned.space};
  rt().interned.count++;
  return text;
}

void intern_set_space(uint32_t space) { rt().interned.space = space; }

void intern_forget_space(uint32_t space) {
  // Space 0 is turned away because rebuild reads it as "drop none".
  if (!rt().interned.capacity || !space) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < rt().interned.capacity; i++)
    kept += rt().interned.slots[i].text && rt().interned.slots[i].space != space;
  // Sized to be at most a quarter full: 300 kept texts need 1200 slots and get 2048.
  uint32_t capacity = 1024;
  while (capacity < 4 * kept) capacity *= 2;
  rebuild(capacity, space);
}
