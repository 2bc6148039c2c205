#include "vm/compact.h"

#include <vector>

#include "bytecode/loader.h"
#include "runtime/arena.h"
#include "runtime/state.h"
#include "vm/fuse_counts.h"
#include "vm/fused_forms.h"

namespace {

// Per process: the loop's handler addresses, handed over once at static
// initialisation (jp_set_handlers) and the same for every engine.
const void* const* g_handlers = nullptr;

bool is_dropped(int32_t op) { return op == NOP || op == LINE; }

bool is_jump(int32_t op) { return has_target(op); }

// Where a test of && or || (AND_JUMP, OR_JUMP) sends the operand that
// decides the result, and in what form the test runs.
struct Redirect {
  int32_t to;  // the jump's new target; -1 for none, -2 when it no longer jumps
  int32_t op;  // the fold it runs as
};

// Where the jump at i goes: its own target, or the one it is redirected
// to (redirect is empty or has an entry per instruction).
int32_t target_of(const Instr* code, const std::vector<Redirect>& redirect, int32_t i) {
  return !redirect.empty() && redirect[(size_t)i].op != NOP ? redirect[(size_t)i].to : code[i].arg_int;
}

// Instructions that some jump, loop exit or catch lands on.
std::vector<char> targets(const Instr* code, int32_t count, const std::vector<Redirect>& redirect) {
  std::vector<char> is_target((size_t)count + 1, 0);
  for (int32_t i = 0; i < count; i++) {
    const Instr& in = code[i];
    int32_t t = in.op == SETUP_TRY ? in.arg_int : is_jump(in.op) ? target_of(code, redirect, i) : -1;
    if (t >= 0 && t <= count) is_target[(size_t)t] = 1;
  }
  return is_target;
}

// A target t of the original array; anything at or past the end ends the
// frame and negative targets stay invalid.
int32_t moved(const std::vector<int32_t>& map, int32_t t, int32_t count) {
  if (t < 0) return t;
  if (t > count) return map[(size_t)count];
  return map[(size_t)t];
}

// An instruction and the ones after it that fold into one: the internal
// opcode, how many instructions after the first it takes in, which of them
// carries the jump target, which one it reads as (0 for none), and its row.
struct Fold {
  int32_t op;
  int32_t absorbed;
  int32_t target_from;
  int32_t identity_from;
  const FusedForm* row;
};

constexpr Fold NO_FOLD = {NOP, 0, 0, 0, nullptr};

// A LOAD_CONST folded with the operator or store after it takes that
// instruction's identity (its operator, and its name, hash and line in its
// cold record), so that what it raises reads as that one's.
void take_identity(Instr* in, const Instr& from) {
  in->opk = from.opk;
  in->cold = from.cold;
}

// Room for count instructions at the start of a cache line, so that none
// of them straddles two.
Instr* alloc_lines(size_t count) {
  constexpr uintptr_t LINE = sizeof(Instr);
  // Code is loaded into the bump arena (never the collected heap), whose
  // blocks start on 8 bytes; the array may start anywhere inside its block.
  uintptr_t p = (uintptr_t)arena_alloc(count * sizeof(Instr) + LINE - 8);
  return (Instr*)((p + LINE - 1) & ~(LINE - 1));
}

// Copies of the cold records compacted code uses, for code whose document
// form is given back (LoadState::transient_code): those of the LINE, NOP
// and absorbed instructions are left behind with it.
void own_cold_records(Instr* code, int32_t n) {
  InstrCold* cold = (InstrCold*)arena_alloc(((size_t)n + 1) * sizeof(InstrCold));
  for (int32_t i = 0; i <= n; i++) {
    cold[i] = *code[i].cold;
    code[i].cold = &cold[i];
  }
}

// The first fold row that matches at i.
Fold fold_at(const Instr* code, int32_t i, int32_t count) {
  int32_t n;
  const IndexedRow* rows = candidate_rows(code, i, count, true, &n);
  for (int32_t r = 0; r < n; r++)
    if (matches(rows[r], code, i, count))
      return {rows[r].row->form, rows[r].length - 1, rows[r].row->target_from, rows[r].row->identity_from, rows[r].row};
  return NO_FOLD;
}

// The fold that starts at each instruction, taken in or not: the passes
// below ask about most instructions more than once.
std::vector<Fold> folds_at(const Instr* code, int32_t count) {
  std::vector<Fold> at((size_t)count);
  for (int32_t i = 0; i < count; i++) at[(size_t)i] = fold_at(code, i, count);
  return at;
}

// Marks superinstructions from the end backwards, so that a LOCAL_PAIR is
// made only where its second load starts nothing longer: at each
// instruction the first row that matches gives its form and its operands.
void mark_superinstructions(Instr* code, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--) {
    int32_t rows_count;
    const IndexedRow* rows = candidate_rows(code, i, n, false, &rows_count);
    for (int32_t r = 0; r < rows_count; r++) {
      if (!matches(rows[r], code, i, n)) continue;
      pack(*rows[r].row, code, i, &code[i]);
      code[i].op = (int16_t)rows[r].row->form;
      break;
    }
  }
}

// The fold at i (at[i]) when it takes in no jump target.
Fold fold_taken(const std::vector<Fold>& at, int32_t i, const std::vector<char>& is_target) {
  const Fold& f = at[(size_t)i];
  for (int32_t k = 1; k <= f.absorbed; k++)
    if (is_target[(size_t)(i + k)]) return NO_FOLD;
  return f;
}

// The operand tests of && and || whose jump lands on tests of the same
// kind, which would pass the operand on unchanged, and then on a
// JUMP_IF_FALSE (if a && b, while a || b), a RETURN (return a && b) or
// anything else. Before a JUMP_IF_FALSE the test jumps where that one
// would send the operand, past it for ||, to its target for &&, and drops
// the operand (AND_ELSE, OR_ELSE), which leaves the JUMP_IF_FALSE to fold
// with the comparison before it; before a RETURN it returns the operand
// (AND_RETURN, OR_RETURN); before anything else it jumps there at once.
std::vector<Redirect> redirected_tests(const Instr* code, int32_t count, const std::vector<Fold>& at,
                                       const std::vector<char>& is_target) {
  std::vector<Redirect> redirect((size_t)count, Redirect{-1, NOP});
  for (int32_t i = 0; i < count; i++) {
    Fold f = fold_taken(at, i, is_target);
    if (f.op != AND_JUMP && f.op != OR_JUMP) continue;
    const bool is_or = f.op == OR_JUMP;
    int32_t t = code[i + f.target_from].arg_int;
    int32_t hops = 0;
    while (t >= 0 && t < count && hops < count && at[(size_t)t].op == f.op) {
      t = code[t + f.target_from].arg_int;
      hops++;
    }
    Redirect& r = redirect[(size_t)(i + f.target_from)];
    if (t < 0 || t >= count) {
      if (hops && t == count) r = {t, f.op};
    } else if (code[t].op == JUMP_IF_FALSE) {
      int32_t to = is_or ? t + 1 : code[t].arg_int;
      if (to >= 0 && to <= count) r = {to, is_or ? OR_ELSE : AND_ELSE};
    } else if (code[t].op == RETURN) {
      r = {-2, is_or ? OR_RETURN : AND_RETURN};
    } else if (hops) {
      r = {t, f.op};
    }
  }
  return redirect;
}

}  // namespace

void jp_set_handlers(const void* const* handlers) { g_handlers = handlers; }

namespace {

// Every function the loader reads gets its compacted code, its
// superinstructions on their fallbacks under VESK_FUSE=fallback. Code read
// as transient is replaced by the compacted code.
void compact_function(FunctionProto* f) {
  f->fast_count = f->code_count;
  f->fast_code = compact_loaded(f->code, &f->fast_count, rt().load.fuse == FUSE_FALLBACK);
  if (!rt().load.transient_code) return;
  f->code = f->fast_code;
  f->code_count = f->fast_count;
}

[[maybe_unused]] const bool g_hook_set = (jp_set_function_hook(compact_function), true);

}  // namespace

Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count, bool fallback) {
  // Tests are chosen for redirecting under all the original targets, so
  // they stay folds once the targets their jumps no longer make are gone.
  std::vector<Fold> at = folds_at(code, count);
  std::vector<Redirect> redirect = redirected_tests(code, count, at, targets(code, count, {}));
  std::vector<char> is_target = targets(code, count, redirect);
  // folds[i]: the fold instruction i starts; absorbed[i]: instruction i is
  // taken into the one that starts its fold. A fold never takes in a
  // jump target.
  std::vector<Fold> folds((size_t)count, NO_FOLD);
  std::vector<char> absorbed((size_t)count + 1, 0);
  for (int32_t i = 0; i < count; i++) {
    Fold f = fold_taken(at, i, is_target);
    if (f.op == NOP) continue;
    if (f.target_from && redirect[(size_t)(i + f.target_from)].op != NOP)
      f.op = redirect[(size_t)(i + f.target_from)].op;
    folds[(size_t)i] = f;
    for (int32_t k = 1; k <= f.absorbed; k++) absorbed[(size_t)(i + k)] = 1;
    i += f.absorbed;
  }
  std::vector<int32_t> map((size_t)count + 1);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; i++) {
    map[(size_t)i] = kept;
    if (!is_dropped(code[i].op) && !absorbed[(size_t)i]) kept++;
  }
  map[(size_t)count] = kept;
  Instr* out = alloc_lines((size_t)kept + 1);
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    if (is_dropped(code[i].op) || absorbed[(size_t)i]) continue;
    Instr& in = out[n++];
    in = code[i];
    const Fold& f = folds[(size_t)i];
    if (f.op != NOP) {
      in.op = (int16_t)f.op;
      pack(*f.row, code, i, &in);
      if (f.target_from) in.arg_int = target_of(code, redirect, i + f.target_from);
      if (f.identity_from) take_identity(&in, code[i + f.identity_from]);
    }
    if (is_jump(code[i].op) || f.target_from) in.arg_int = moved(map, in.arg_int, count);
    if (in.op == SETUP_TRY) in.arg_int = moved(map, in.arg_int, count);
  }
  mark_superinstructions(out, n);
  out[n] = code[count];  // the sentinel
  if (rt().load.transient_code) own_cold_records(out, n);
  for (int32_t i = 0; i <= n; i++) {
    if (i < n) FUSE_COUNT_PRODUCED(out[i].op);
    int32_t op = fallback ? fallback_of(out[i].op) : out[i].op;
    out[i].handler = g_handlers ? g_handlers[op] : nullptr;
  }
  *out_count = n;
  return out;
}

Instr* compact_loaded(Instr* code, int32_t* count, bool fallback) {
  Instr* out = jp_compact(code, *count, count, fallback);
  if (rt().load.transient_code) jp_free_code(code);
  return out;
}
