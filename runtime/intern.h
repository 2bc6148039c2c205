// One canonical copy of each name text, so that name lookups usually
// succeed on pointer equality before comparing bytes.
#pragma once
#include <cstddef>
#include <cstdint>

// Returns the canonical string equal to text; text itself (a string value,
// runtime/text.h, that lives as long as the current load space,
// runtime/arena.h) becomes canonical the first time it is seen. Only texts
// interned in the current load space are found.
const char* intern(const char* text);
// The canonical string of the len bytes at bytes (no NUL among them), which
// need not be a string value: a copy of them in the arena becomes canonical
// only when no equal text is interned yet.
const char* intern_bytes(const char* bytes, size_t len);

// Makes the load space with this id the one whose texts intern finds.
void intern_set_space(uint32_t space);
// Drops the texts interned in a load space that is being released.
void intern_forget_space(uint32_t space);
