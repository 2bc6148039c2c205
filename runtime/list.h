#pragma once
#include "runtime/value.h"

List* list_new();
// Doubles the item array when full, then stores at index count.
void list_append(List* list, Value value);
