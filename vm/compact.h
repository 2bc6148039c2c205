// The form of a code array that runs when nothing is traced.
#pragma once
#include <cstdint>

#include "bytecode/instr.h"

// A copy of code without NOP and LINE instructions (which do nothing a
// program can observe), with the short sequences of the fold rows
// (vm/fused_forms.h) folded into one internal instruction each
// (never taking in a jump target), jump, loop-exit and catch targets moved
// to the same instructions, and superinstructions marked by their rows;
// ends with the END_CODE sentinel like every array. Every instruction of
// the copy, the sentinel included, has the handler of its opcode
// (Instr::handler).
//
// While rt().load.transient_code is set the copy has cold records of its
// own, so that the caller can give code back (jp_free_code).
//
// With fallback set, every superinstruction gets the handler of the
// instruction it falls back to instead of its own, so that each runs as it
// does when its operands are not at hand (VESK_FUSE=fallback).
Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count, bool fallback = false);

// The compacted form of code just loaded (jp_load_code) with count
// instructions; *count becomes its length. Code read as transient is given
// back.
Instr* compact_loaded(Instr* code, int32_t* count, bool fallback);

// How a run's code is fused, chosen by VESK_FUSE when the run starts:
// FUSE_ON by default; FUSE_OFF ("0") runs the document's own instructions,
// as a trace does; FUSE_FALLBACK ("fallback") makes every superinstruction
// take its fallback path.
enum FuseMode : int32_t { FUSE_ON, FUSE_OFF, FUSE_FALLBACK };

// The dispatch loop's handler of each opcode, by opcode, for jp_compact to
// write into the instructions it makes. The loop sets it once, when the
// engine is loaded, before any code can be made; until then handlers are
// null.
void jp_set_handlers(const void* const* handlers);
