// The form of a code array that runs when nothing is traced.
#pragma once
#include <cstdint>

#include "bytecode/instr.h"

// A copy of code without NOP and LINE instructions (which do nothing a
// program can observe) and with each comparison that a JUMP_IF_FALSE
// tests fused with it into one COMPARE_JUMP, jump, loop-exit and catch
// targets moved to the same instructions, and each LOAD_NAME of an
// activation slot followed by a GET_ATTR marked LOCAL_ATTR, or followed by
// an operand and an operator marked as one of the LOCAL_*_OP and
// LOCAL_*_JUMP superinstructions; ends with the END_CODE sentinel like
// every array.
Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count);
