// One canonical copy of each name text, so that name lookups usually
// succeed on pointer equality before comparing bytes.
#pragma once
#include <cstdint>

// Returns the canonical string equal to text; text itself (a string value,
// runtime/text.h, that lives as long as the current load space,
// runtime/arena.h) becomes canonical the first time it is seen. Only texts
// interned in the current load space are found.
const char* intern(const char* text);

// Makes the load space with this id the one whose texts intern finds.
void intern_set_space(uint32_t space);
// Drops the texts interned in a load space that is being released.
void intern_forget_space(uint32_t space);
