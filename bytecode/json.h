// General JSON reader and writer behind the JSON builtins.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/object.h"
#include "runtime/value.h"

// Reads one value at the cursor (advanced past it). Never fails, but ends
// early (null, with the end thrown) when the run's limits stop it.
void jp_value(Value* out, const char** cursor);
// Appends the JSON text of value to out. Returns false (with a runtime error
// raised) for values that cannot be written, such as a list that contains itself.
bool json_write(std::string& out, Value value);
// The same into a builder that checks the limits as the text grows (false
// also when they end the run).
class TextBuilder;
bool json_write(TextBuilder& out, Value value);

Value bi_json_parse(Value* args, int32_t argc, RunContext* ctx);
Value bi_json_stringify(Value* args, int32_t argc, RunContext* ctx);
