// The dispatch loop. One activation of vm_execute runs frames until the
// entry frame it started with ends; calls, method calls, class calls and
// imports push frames on the heap frame stack instead of recursing.
#include <array>
#include <cmath>
#include <cstdio>

#include "builtins/builtins.h"
#include "methods/list_methods.h"
#include "methods/str_methods.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"
#include "runtime/work.h"
#include "vm/bind.h"
#include "vm/compact.h"
#include "vm/engine.h"
#include "vm/finally.h"
#include "vm/frame.h"
#include "vm/fuse_counts.h"
#include "vm/ops.h"
#include "vm/vm.h"

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
// The helpers of the loop's fast paths: the loop is too large for the
// inliner's own judgement, which moves with every handler added.
#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace {

// The line of the throwing frame's site: where a throw that a finally block
// threw again was first raised, else that of the instruction that threw.
ALWAYS_INLINE int32_t site_line(Engine& E, Instr* pc, Instr* code) {
  int32_t line = pc > code ? pc[-1].cold->line : 0;
  if (UNLIKELY(E.finally.resumed_line)) {
    line = E.finally.resumed_line;
    E.finally.resumed_line = 0;
  }
  return line;
}

// The name's slot in an enclosing activation when bound there. The slot
// of each of the first two activations passed is remembered by layout.
inline Value* outer_slot(Env* env, InstrCold* in, int32_t hop) {
  int32_t i;
  if (hop < 2 && in->nc_layout[hop] == env->layout) {
    i = in->nc_slot[hop];
  } else {
    i = layout_slot(env->layout, in->arg_str, in->hash);
    if (hop < 2) {
      in->nc_layout[hop] = env->layout;
      in->nc_slot[hop] = i;
    }
  }
  return i >= 0 && env->slots[i].tag != T_UNBOUND ? &env->slots[i] : nullptr;
}

// True when every scope from env up to the table holding v is a table.
bool through_tables(Env* env, const Value* v) {
  for (; env && env->vars; env = env->parent) {
    const Dict* d = env->vars;
    if (v >= &d->entries[0].value && v <= &d->entries[d->capacity / 2 - 1].value) return true;
  }
  return false;
}

// The binding remembered past slotless activations, when it holds.
inline Value* binding_past_activations(Env* env, const InstrCold* in, uint64_t epoch) {
  Env* e = env->vars ? env : env->parent;
  for (int32_t k = 0; k < in->nc_hops; k++) {
    if (!e || e->layout != in->nc_layout[k]) return nullptr;
    e = e->parent;
  }
  return e == in->nc_table && in->nc_epoch == epoch ? in->nc_value : nullptr;
}

// The binding of a name instruction that its activation slot does not
// hold. In an activation whose own slot is unbound or absent the search
// starts right outside it, the usual place of a function's globals; a
// search that passes only activations without a slot for the name, at most
// two, then only tables, is remembered (see InstrCold::nc_hops).
__attribute__((noinline)) Value* find_name(Env* env, InstrCold* in) {
  int32_t passed = 0;
  bool slotless = true;
  if (!env->vars) {
    env = env->parent;
    for (; env && !env->vars; passed++, env = env->parent) {
      if (Value* v = outer_slot(env, in, passed)) return v;
      slotless = slotless && passed < 2 && in->nc_slot[passed] < 0;
    }
    if (!env) return nullptr;
  }
  Value* v = env_find(env, in->arg_str, in->hash);
  if (v && slotless && through_tables(env, v)) {
    in->nc_hops = passed;
    in->nc_epoch = rt().scopes.epoch;
    in->nc_table = env;
    in->nc_value = v;
  }
  return v;
}

// find_name through what the instruction remembers when it holds: the
// binding of a global, seen from a function or from a closure, or the slot
// of a name captured from the enclosing activation.
ALWAYS_INLINE Value* nonlocal_binding(Env* env, InstrCold* in, uint64_t epoch) {
  Env* start = env->vars ? env : env->parent;
  if (LIKELY(start == in->nc_table && in->nc_epoch == epoch)) return in->nc_value;
  if (start && !start->vars && start->layout == in->nc_layout[0] && in->nc_slot[0] >= 0) {
    Value* v = &start->slots[in->nc_slot[0]];
    if (v->tag != T_UNBOUND) return v;
  }
  if (in->nc_hops)
    if (Value* v = binding_past_activations(env, in, epoch)) return v;
  return find_name(env, in);
}

// The field slot of an instance that the instruction's cache names, when
// the instance is of the cached class and has room for it.
ALWAYS_INLINE Value* cached_slot(const Value& obj, const Instr* in) {
  if (obj.tag != T_INSTANCE) return nullptr;
  Instance* inst = obj.as.inst;
  if (inst->cls_id != in->cache_id || (uint32_t)in->cache_index >= (uint32_t)inst->cap) return nullptr;
  return &inst->fields[in->cache_index];
}

// The same, only when the instance has set the field.
ALWAYS_INLINE Value* cached_field(const Value& obj, const Instr* in) {
  Value* v = cached_slot(obj, in);
  return v && v->tag != T_UNBOUND ? v : nullptr;
}

// The method of a METHOD_CALL on an instance or super reference of class
// cls, through the instruction's cache.
ALWAYS_INLINE Function* cached_method(Class* cls, Instr* in) {
  if (cls->id == in->cache_id) return in->cache_fn;
  Value* m = class_lookup_h(cls, in->cold->method, in->cold->hash);
  if (!m) return nullptr;
  // Method tables hold only functions and never change once a class exists.
  in->cache_id = cls->id;
  in->cache_fn = m->as.fn;
  return m->as.fn;
}

// The init of a called class, or null when it has none; through the
// instruction's cache when the instruction is a CALL or a fold of one (a
// METHOD_CALL keeps methods there). Method tables never change once a
// class exists.
constexpr std::array<bool, ALL_OPCODE_COUNT> FROM_CALL = [] {
  std::array<bool, ALL_OPCODE_COUNT> c{};
  for (int32_t op = 0; op < ALL_OPCODE_COUNT; op++) c[op] = origin_of(op) == CALL;
  return c;
}();
inline Function* cached_init(Class* cls, Instr* in) {
  bool call = FROM_CALL[in->op];
  if (call && cls->id == in->cache_id) return in->cache_fn;
  Value* init = class_lookup_h(cls, INIT_NAME, INIT_HASH);
  Function* fn = init ? init->as.fn : nullptr;
  if (call) {
    in->cache_id = cls->id;
    in->cache_fn = fn;
  }
  return fn;
}

// The truth of a value as a condition tests it.
ALWAYS_INLINE bool truth_of(const Value& v) { return v.tag == T_BOOL ? (uint32_t)v.as.bits != 0 : vesk_truthy(v); }

// The activation slot of a name instruction when it is bound.
ALWAYS_INLINE Value* local_slot(Value* locals, const Instr* in) {
  if (!in->local) return nullptr;
  Value* v = &locals[in->local - 1];
  return v->tag != T_UNBOUND ? v : nullptr;
}

// The element of a list at an index from 0 up inside it, the common case
// of an index read; null for anything else.
ALWAYS_INLINE Value* quick_element(const Value& container, const Value& index) {
  if (container.tag != T_LIST || index.tag != T_NUMBER) return nullptr;
  double d = index.as.num;
  const List* l = container.as.list;
  return d >= 0 && d < (double)l->count ? &l->items[(int32_t)d] : nullptr;
}

// The one-byte string at an index from 0 up inside the string s; null for
// anything else. Out of line, so that the reads it follows stay as compact
// as they were.
__attribute__((noinline)) const Value* string_byte(const char* s, const Value& index) {
  if (index.tag != T_NUMBER) return nullptr;
  double d = index.as.num;
  // The general path refuses every index into a string longer than
  // INT32_MAX bytes; a long string's head (STR_LONG) gives such a length.
  uint32_t len = str_head(s)->len;
  if (len > (uint32_t)INT32_MAX || !(d >= 0 && d < (double)len)) return nullptr;
  return &VESK_ONE_BYTE_VALUES.v[(unsigned char)s[(uint32_t)d]];
}

// string_byte's string when the container is a string.
ALWAYS_INLINE const Value* quick_byte(const Value& container, const Value& index) {
  return container.tag == T_STRING ? string_byte(container.as.str, index) : nullptr;
}

// The element quick_element gives, the value of a dict under a present
// string key or quick_byte's string; null for anything else.
ALWAYS_INLINE const Value* quick_index(const Value& container, const Value& index) {
  if (const Value* e = quick_element(container, index)) return e;
  if (container.tag == T_DICT && index.tag == T_STRING) return dict_value(container.as.dict, index.as.str);
  return quick_byte(container, index);
}

// Activation slot 1 + index of a superinstruction's operand, when bound.
// A superinstruction starts at a LOAD_NAME of a slot, so its own local is
// never 0.
ALWAYS_INLINE Value* slot_at(Value* locals, int32_t local) {
  Value* v = &locals[local - 1];
  return v->tag != T_UNBOUND ? v : nullptr;
}

// The element of the list in activation slot 1 + list at the index in slot
// 1 + index, when quick_element finds it. An unbound slot holds neither a
// list nor a number, so the slots need no test of their own.
ALWAYS_INLINE Value* slot_element(Value* locals, int32_t list, int32_t index) {
  return quick_element(locals[list - 1], locals[index - 1]);
}

// The field of the instance in activation slot 1 + local that the cache of
// get (a GET_ATTR) names, when the field is set (an unbound slot holds no
// instance).
ALWAYS_INLINE Value* slot_field(Value* locals, int32_t local, const Instr* get) {
  return cached_field(locals[local - 1], get);
}

// Binds a name in the innermost scope: its slot in an activation, its
// table entry otherwise.
inline void define_name(Env* env, const char* name, uint32_t hash, int32_t local, const Value& v) {
  if (local) env->slots[local - 1] = v;
  else dict_set_h(env->vars, name, hash, v);
}

void trace_line(const Instr* code, const Instr* in, long height) {
  const char* text = "(op)";
  if (in->op == LOAD_CONST) text = "LOAD_CONST";
  else if (in->op == LOAD_NAME || in->op == BINARY_OP) text = in->cold->arg_str;
  fprintf(stderr, "  %4d  %-20s  sp=%d\n", (int)(in - code), text, (int)height);
}

// Before each instruction while tracing or counting against a budget.
// False when the budget has run out.
bool instruction_hook(RunContext* ctx, const Instr* code, const Instr* in, long height) {
  if (ctx->trace && in->op != END_CODE) trace_line(code, in, height);
  if (ctx->counting && --ctx->budget < 0) {
    vesk_stop(STOP_INSTRUCTIONS, "Instruction limit exceeded");
    return false;
  }
  return true;
}

// Bit k of a comparison's mask, by OpKind: its result when the first number
// is below (k = 0), equal to (1), above (2) or unordered with (3) the
// second. Indexed by the operator itself, which saves rebasing it.
constexpr std::array<uint8_t, OPK_NE + 1> COMPARE_MASKS = [] {
  std::array<uint8_t, OPK_NE + 1> m{};
  m[OPK_LT] = 0b0001;
  m[OPK_LE] = 0b0011;
  m[OPK_GT] = 0b0100;
  m[OPK_GE] = 0b0110;
  m[OPK_EQ] = 0b0010;
  m[OPK_NE] = 0b1101;
  return m;
}();

// Compares two numbers by the operator of a BINARY_OP, without a branch on
// the operator: one instruction serves comparisons of every kind, so a
// switch there would be an indirect jump that no site predicts. Only called
// for the comparison kinds.
ALWAYS_INLINE bool compare(int32_t opk, double a, double b) {
  int32_t k = (a >= b) + (a > b) + 3 * __builtin_isunordered(a, b);
  return (COMPARE_MASKS[opk] >> k) & 1;
}

// str_equal with its quick answers inline (the same pointer, a different
// first byte): left to the inliner, the whole of it moves out of the loop
// as the loop grows.
ALWAYS_INLINE bool same_string(const char* a, const char* b) { return a == b || (a[0] == b[0] && str_equal(a, b)); }

// == and != decided without the general operator path: values of
// different kinds are unequal, and every kind but a list compares as a
// scalar (identity for references). Returns false when the operator is
// not an equality or both operands are lists.
ALWAYS_INLINE bool quick_equality(const Instr* in, const Value& a, const Value& b, bool* result) {
  if (in->opk != OPK_EQ && in->opk != OPK_NE) return false;
  bool eq;
  if (a.tag != b.tag) {
    eq = false;
  } else {
    switch (a.tag) {
      case T_LIST: return false;
      case T_NULL: eq = true; break;
      case T_BOOL: eq = (uint32_t)a.as.bits == (uint32_t)b.as.bits; break;
      case T_NUMBER: eq = a.as.num == b.as.num; break;
      case T_STRING: eq = same_string(a.as.str, b.as.str); break;
      case T_SUPER: eq = a.as.sup->cls == b.as.sup->cls; break;
      default: eq = a.as.bits == b.as.bits; break;
    }
  }
  *result = eq == (in->opk == OPK_EQ);
  return true;
}

// a op b for the operands of a fused operation, when it needs no more than
// numbers or an equality of scalars; false leaves it to the general path
// (which raises the errors, division by zero included).
// Both operands numbers: the fast path of every operation.
ALWAYS_INLINE bool numbers(const Value& a, const Value& b) { return a.tag == T_NUMBER && b.tag == T_NUMBER; }

// x op y for a fused operation on two numbers; false leaves division and
// remainder by zero to the general path, which raises the error.
ALWAYS_INLINE bool number_operation(const Instr* in, double x, double y, Value* out) {
  // The most common operator first, without the switch's indirect jump
  // (counters and sums: i += 1, s = s + x).
  if (LIKELY(in->opk == OPK_ADD)) {
    *out = vnum(x + y);
    return true;
  }
  switch (in->opk) {
    case OPK_SUB: *out = vnum(x - y); return true;
    case OPK_MUL: *out = vnum(x * y); return true;
    case OPK_DIV:
      if (y == 0.0) return false;
      *out = vnum(x / y);
      return true;
    case OPK_MOD:
      if (y == 0.0) return false;
      *out = vnum(vm_fmod(x, y));
      return true;
    case OPK_LT:
    case OPK_LE:
    case OPK_GT:
    case OPK_GE:
    case OPK_EQ:
    case OPK_NE: *out = vbool(compare(in->opk, x, y)); return true;
    default: return false;
  }
}

// a op b for the operands of a fused operation, when it needs no more than
// numbers or an equality of scalars; false leaves it to the general path
// (which raises the errors, division by zero included).
ALWAYS_INLINE bool quick_operation(const Instr* in, const Value& a, const Value& b, Value* out) {
  if (LIKELY(numbers(a, b))) return number_operation(in, a.as.num, b.as.num, out);
  bool eq;
  if (!quick_equality(in, a, b, &eq)) return false;
  *out = vbool(eq);
  return true;
}

// The outcome of a comparison whose result is only tested (the _JUMP
// superinstructions, whose operator is always a comparison), as
// quick_operation would decide it.
ALWAYS_INLINE bool quick_test(const Instr* in, const Value& a, const Value& b, bool* taken) {
  if (LIKELY(numbers(a, b))) {
    *taken = compare(in->opk, a.as.num, b.as.num);
    return true;
  }
  return quick_equality(in, a, b, taken);
}

// Neither operand read from a slot is unbound. The fast paths test for
// numbers first, which are bound, and come here only otherwise.
ALWAYS_INLINE bool bound(const Value& a, const Value& b) { return a.tag != T_UNBOUND && b.tag != T_UNBOUND; }

// quick_operation and quick_test on operands read from slots that may be
// unbound, which leave the instructions to run as themselves.
ALWAYS_INLINE bool slot_operation(const Instr* in, const Value& a, const Value& b, Value* out) {
  if (LIKELY(numbers(a, b))) return number_operation(in, a.as.num, b.as.num, out);
  bool eq;
  if (!bound(a, b) || !quick_equality(in, a, b, &eq)) return false;
  *out = vbool(eq);
  return true;
}
ALWAYS_INLINE bool slot_test(const Instr* in, const Value& a, const Value& b, bool* taken) {
  if (LIKELY(numbers(a, b))) {
    *taken = compare(in->opk, a.as.num, b.as.num);
    return true;
  }
  return bound(a, b) && quick_equality(in, a, b, taken);
}

// The result of the BINARY_OP of a BINARY_STORE or BINARY_STEP on the two
// operands under sp, written into *to: through quick_operation, else the
// general path, which leaves the left operand where BINARY_OP does. False
// when it raised.
ALWAYS_INLINE bool operation_into(const Instr* in, Value* sp, Value* to) {
  if (LIKELY(quick_operation(in, sp[-2], sp[-1], to))) return true;
  if (!vm_binary(in, &sp[-2], sp[-1])) return false;
  *to = sp[-2];
  return true;
}

// The list (or other container) in the slot of a LOCAL_OFFSET_INDEX or
// OFFSET_CONST_SET, and in *index its second slot operated with its
// constant, when both slots are bound and quick_operation decides it.
ALWAYS_INLINE Value* offset_index(Value* locals, const Instr* in, Value* index) {
  Value* l = &locals[in->local - 1];
  const Value& i = locals[in->argc - 1];
  return l->tag != T_UNBOUND && slot_operation(in, i, in->constant, index) ? l : nullptr;
}

// The second operand of a LOCAL_CONST_* or LOCAL_LOCAL_* superinstruction:
// the constant or the second slot (its first is its own slot).
ALWAYS_INLINE const Value& second_operand(Value* locals, const Instr* in, bool constant) {
  return constant ? in->constant : locals[in->argc - 1];
}

// The result of a LOCAL_CONST_* or LOCAL_LOCAL_* superinstruction, when
// both operands are bound and quick_operation decides it, and how many
// instructions after it that stands for: the folded constant operation, or
// the second load and the operator. 0 leaves it to the general path.
ALWAYS_INLINE int32_t fused_operation(Value* locals, const Instr* in, bool constant, Value* out) {
  if (!slot_operation(in, locals[in->local - 1], second_operand(locals, in, constant), out)) return 0;
  return constant ? 1 : 2;
}

// The same for LOCAL_CONST_JUMP and LOCAL_LOCAL_JUMP, whose result is
// only tested.
ALWAYS_INLINE int32_t fused_test(Value* locals, const Instr* in, bool constant, bool* taken) {
  if (!slot_test(in, locals[in->local - 1], second_operand(locals, in, constant), taken)) return 0;
  return constant ? 1 : 2;
}

// The value under a LOCAL_OP or LOCAL_OP_DEFINE operated with its slot,
// when the slot is bound and quick_operation decides it. (A value on the
// stack is never unbound.)
ALWAYS_INLINE bool operate_with_slot(Value* locals, const Instr* in, const Value* sp, const Value* bp, Value* out) {
  return sp != bp && slot_operation(in, sp[-1], locals[in->local - 1], out);
}

// A call folded with the POP of its result (CALL_POP, METHOD_CALL_POP)
// drops it: its callee's frame is of a dropping kind. A call folded with the
// JUMP_IF_FALSE after it (CALL_JUMP, METHOD_CALL_JUMP) tests it: its frame
// is of the testing kind, whose return jumps in the caller; an instance is
// true, so an init's frame is of the dropping kind. Either way the call
// leaves nothing on the stack.
enum CallResult : uint8_t { RESULT_KEPT, RESULT_DROPPED, RESULT_TESTED };
constexpr std::array<uint8_t, ALL_OPCODE_COUNT> CALL_RESULTS = [] {
  std::array<uint8_t, ALL_OPCODE_COUNT> r{};
  r[CALL_POP] = r[METHOD_CALL_POP] = RESULT_DROPPED;
  r[CALL_JUMP] = r[METHOD_CALL_JUMP] = RESULT_TESTED;
  return r;
}();
// The frame kind of a callee run for each call opcode, by callee: a
// function or method, or a class's init.
constexpr std::array<uint8_t, ALL_OPCODE_COUNT> frame_kinds(const int32_t (&by_result)[3]) {
  std::array<uint8_t, ALL_OPCODE_COUNT> k{};
  for (int32_t op = 0; op < ALL_OPCODE_COUNT; op++) k[op] = (uint8_t)by_result[CALL_RESULTS[op]];
  return k;
}
constexpr int32_t CALL_BY_RESULT[3] = {FRAME_CALL, FRAME_CALL_DROP, FRAME_CALL_TEST};
constexpr int32_t INIT_BY_RESULT[3] = {FRAME_INIT, FRAME_INIT_DROP, FRAME_INIT_DROP};
constexpr std::array<uint8_t, ALL_OPCODE_COUNT> CALL_FRAME_KINDS = frame_kinds(CALL_BY_RESULT);
constexpr std::array<uint8_t, ALL_OPCODE_COUNT> INIT_FRAME_KINDS = frame_kinds(INIT_BY_RESULT);

// The loop's helpers that move its registers take them by reference, and
// are always inlined, after which the registers stay in machine registers.
// (Lambdas capturing them would keep them in memory through the early
// optimisations, which costs the fast paths about 2%.) Those that can fail
// return false for their case to jump on: to overflow when the stack may
// not grow, else to throw_ with the error raised.

// The operand stack grown to hold k more operands past sp; sp, bp and
// stack_end move with it.
ALWAYS_INLINE bool grow_stack(Engine& E, const Frame* f, Value*& sp, Value*& bp, Value*& stack_end, int32_t k) {
  int32_t off = (int32_t)(sp - E.vm.stack);
  if (!vm_grow_stack(off + k)) return false;
  sp = E.vm.stack + off;
  bp = E.vm.stack + f->base;
  stack_end = E.vm.stack + E.vm.stack_cap;
  return true;
}

// Room for k more operands.
ALWAYS_INLINE bool room(Engine& E, const Frame* f, Value*& sp, Value*& bp, Value*& stack_end, int32_t k) {
  return LIKELY(stack_end - sp >= k) || grow_stack(E, f, sp, bp, stack_end, k);
}

// A value pushed. It is copied aside only when the stack must grow, since
// it may live in the stack that growing moves.
ALWAYS_INLINE bool push(Engine& E, const Frame* f, Value*& sp, Value*& bp, Value*& stack_end, const Value& v) {
  if (UNLIKELY(sp >= stack_end)) {
    Value copy = v;
    if (!grow_stack(E, f, sp, bp, stack_end, 1)) return false;
    *sp++ = copy;
    return true;
  }
  *sp = v;
  sp++;
  return true;
}

// Two values that do not live in the stack, pushed.
ALWAYS_INLINE bool push2(Engine& E, const Frame* f, Value*& sp, Value*& bp, Value*& stack_end, const Value& a,
                         const Value& b) {
  if (UNLIKELY(!room(E, f, sp, bp, stack_end, 2))) return false;
  sp[0] = a;
  sp[1] = b;
  sp += 2;
  return true;
}

// Before native code that might run frames of its own.
ALWAYS_INLINE void publish(Engine& E, Frame* f, Instr* pc, const Value* sp) {
  f->pc = pc;
  E.vm.stack_top = (int32_t)(sp - E.vm.stack);
}

// Where loops and calls pass; every live value is then in a root. The one
// flag asks for a collection or for the host's poll.
ALWAYS_INLINE bool safepoint(Engine& E, Frame* f, Instr* pc, const Value* sp) {
  if (LIKELY(!gc_pending(E))) return true;
  publish(E, f, pc, sp);
  return vm_safepoint();
}

// The result a native callee stored, taken off again when the call drops
// it or tests it; true when the test fails, and the call then jumps.
ALWAYS_INLINE bool drop_result(const Instr* in, Value*& sp) {
  uint8_t result = CALL_RESULTS[in->op];
  if (result == RESULT_KEPT) return false;
  sp--;
  return result == RESULT_TESTED && !truth_of(*sp);
}

// The frame kind of a callee run for a call: a function or method (kind
// FRAME_CALL) or a class's init (FRAME_INIT), by what the call makes of its
// result.
ALWAYS_INLINE int32_t call_kind(int32_t kind, const Instr* in) {
  return (kind == FRAME_INIT ? INIT_FRAME_KINDS : CALL_FRAME_KINDS)[in->op];
}

// The code a frame of fn runs, and its length (see RunContext::plain).
ALWAYS_INLINE Instr* body_code(const Function* fn, int32_t plain) { return plain ? fn->code : fn->fast_code; }
ALWAYS_INLINE int32_t body_count(const Function* fn, int32_t plain) { return plain ? fn->code_count : fn->fast_count; }

// The element of a LOCAL_ATTR_INDEX or LOCAL_ATTR_INDEX_DEFINE, whose
// GET_ATTR is get: null when the field or the element is not at hand, and
// the instructions run as themselves from LOCAL_ATTR.
ALWAYS_INLINE const Value* attr_element(Value* locals, const Instr* in, const Instr* get) {
  Value* field = slot_field(locals, in->local, get);
  return field ? quick_element(*field, locals[in->argc - 1]) : nullptr;
}

// What a LOCAL_*_STORE, LOCAL_*_STEP, LOCAL_ATTR_STORE or LOCAL_ATTR_STEP
// did: how many instructions after it ran (none when an operand is not at
// hand, and the instructions run as themselves), and whether its result
// went into its slot. When the slot is not bound the store runs as itself,
// on the result pushed for it.
struct Stored {
  int32_t ran;
  bool into_slot;
};

// The result of a LOCAL_*_STORE or LOCAL_*_STEP stored into its slot, or
// into *left. The operation writes straight into a bound slot: it writes
// nothing unless it succeeds, and reads its operands first.
ALWAYS_INLINE Stored fused_store(Value* locals, const Instr* in, bool constant, Value* left) {
  Value* to = slot_at(locals, in->arg_int);
  int32_t step = fused_operation(locals, in, constant, to ? to : left);
  if (!step) return {0, false};
  if (UNLIKELY(!to)) return {step, false};
  return {step + 1, true};
}

// The field of a LOCAL_ATTR_STORE or LOCAL_ATTR_STEP, whose GET_ATTR is
// get, stored into its slot, or into *left.
ALWAYS_INLINE Stored attr_store(Value* locals, const Instr* in, const Instr* get, Value* left) {
  Value* field = slot_field(locals, in->local, get);
  if (!field) return {0, false};
  Value* to = slot_at(locals, in->arg_int);
  if (UNLIKELY(!to)) {
    *left = *field;
    return {1, false};
  }
  *to = *field;
  return {2, true};
}

// Counts a superinstruction's run on its own handler, in a counting build:
// under VESK_FUSE=fallback none is.
ALWAYS_INLINE void count_ran_own([[maybe_unused]] const RunContext* ctx, [[maybe_unused]] const Instr* in) {
#ifdef VESK_FUSE_COUNTS
  if (!ctx->fallback) FUSE_COUNT_RAN(in->op);
#endif
}

}  // namespace

const std::vector<ThrowSite>& vm_throw_sites() { return engine().sites; }

// HOOKED: with a trace or an instruction count, every instruction first
// passes the hook, and dispatch goes through the table; otherwise each
// instruction carries its own handler, and the loop pays nothing for
// either. Called with a null ctx, it hands jp_compact the handlers.
// The dispatch loop keeps its cases as labels, a handler to a few lines.
// clang-format off
template <bool HOOKED>
static Value vm_execute(RunContext* ctx) {
  // Direct threading: every handler ends by dispatching the next instruction.
  static void* const DISPATCH_TABLE[] = {
#define VESK_OPCODE_HANDLER(name, operand, flow, pops, pushes, per_operand, jump_pops) &&L_##name,
#define VESK_INTERNAL_HANDLER(name, origin, fallback) &&L_##name,
      VESK_OPCODES(VESK_OPCODE_HANDLER)
      VESK_INTERNAL_OPCODES(VESK_INTERNAL_HANDLER)
#undef VESK_INTERNAL_HANDLER
#undef VESK_OPCODE_HANDLER
  };
  static_assert(sizeof DISPATCH_TABLE / sizeof DISPATCH_TABLE[0] == ALL_OPCODE_COUNT);
  if (!ctx) {
    jp_set_handlers(DISPATCH_TABLE);
    return vnull();
  }
  // The engine, held for the loop: its hot records are one load away.
  Engine& E = engine();
  Frame* f;
  Instr* code;
  Instr* pc;
  Instr* in;
  Value* bp;
  Value* sp;
  Value* stack_end;
  Value* locals;  // the activation slots of the frame's scope; null in a table scope
  Value* slot = nullptr;  // callee or receiver of the call being made
  Value callee;
  Value ret;
  // The right operand of a BINARY_OP or comparison being run, read where
  // it is (the instruction's constant, or the slot just popped) rather than
  // copied through memory of its own.
  const Value* operand;
  int32_t n = 0;
  // Only a hooked loop runs the document's own code, so the other knows at
  // compile time which code a call runs.
  const int32_t plain = HOOKED ? ctx->plain : 0;
  // Compacted code run hooked dispatches by opcode, so that it is here that
  // superinstructions are put on their fallbacks.
  const bool fallback = HOOKED && ctx->fallback;
  // The loop's own macros, those that write its frame registers: helpers
  // taking pc or the frame's registers by reference, or returning where a
  // jump lands, measured 1 to 2.5% more instructions on the AWFY programs
  // (mandelbrot, nbody), the compiler allocating the loop's registers worse.
  //
  // pc at instruction t of the frame's code, or at its end past it; a
  // negative t raises the error and goes to throw_.
#define JUMP_TO(t)                                                   \
  do {                                                               \
    int32_t t_ = (t);                                                \
    if (LIKELY((uint32_t)t_ < (uint32_t)f->count)) pc = code + t_;  \
    else if (t_ >= 0) pc = code + f->count;                          \
    else { vesk_error("Invalid jump target %d", t_); goto throw_; }  \
  } while (0)
  // The registers of the innermost frame, read back from it.
#define LOAD_FRAME()                              \
  do {                                            \
    f = &E.vm.frames[E.vm.frame_count - 1];       \
    code = f->code;                               \
    pc = f->pc;                                   \
    bp = E.vm.stack + f->base;                    \
    stack_end = E.vm.stack + E.vm.stack_cap;      \
    locals = f->env->slots;                       \
  } while (0)
  // Into a frame just pushed, whose operands start at base_slot: what
  // LOAD_FRAME would read back, from what the pusher has at hand.
#define ENTER_FRAME(nf, base_slot, env_) \
  do {                                   \
    f = (nf);                            \
    code = f->code;                      \
    pc = code;                           \
    bp = (base_slot);                    \
    sp = bp;                             \
    locals = (env_)->slots;              \
  } while (0)
#define CASE(op) L_##op
// A superinstruction whose operands are not at hand runs as the
// instruction it falls back to, the one the opcode list names.
#define FALL_BACK(to)               \
  do {                              \
    FUSE_COUNT_FELL(in->op, to);    \
    goto L_##to;                    \
  } while (0)
#define NEXT                \
  do {                      \
    in = pc++;              \
    count_ran_own(ctx, in); \
    if constexpr (HOOKED)   \
      goto L_HOOK;          \
    else                    \
      goto* in->handler;    \
  } while (0)

  LOAD_FRAME();
  sp = bp;
  for (;;) {
    NEXT;
    {
      CASE(NOP):
        NEXT;
      // Reached only when HOOKED.
      L_HOOK: __attribute__((unused));
        if (!instruction_hook(ctx, code, in, sp - bp)) goto throw_;
        // Opcodes are those of the table: the loader reads only known names,
        // and the internal ones are set by the loader itself.
        goto* DISPATCH_TABLE[fallback ? fallback_of(in->op) : in->op];
      CASE(LOAD_CONST):
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, in->constant))) goto overflow;
        NEXT;
      CASE(CONST_DEFINE):
        locals[in->local - 1] = in->constant;
        NEXT;
      CASE(LOAD_NAME): {
        Value* v = local_slot(locals, in);
        if (UNLIKELY(!v)) v = nonlocal_binding(f->env, in->cold, E.scopes.epoch);
        if (UNLIKELY(!v)) vesk_fatal("[Runtime Error] Undefined variable '%s'\n", in->cold->arg_str);
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, *v))) goto overflow;
        NEXT;
      }
      CASE(LOCAL_ATTR): {
        Value* field = slot_field(locals, in->local, pc);
        if (!field) FALL_BACK(LOAD_NAME);
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, *field))) goto overflow;
        pc++;
        NEXT;
      }
      CASE(LOCAL_ATTR_INDEX): {
        const Value* e = attr_element(locals, in, pc);
        if (!e) FALL_BACK(LOCAL_ATTR);
        pc += 3;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, *e))) goto overflow;
        NEXT;
      }
      CASE(LOCAL_ATTR_INDEX_DEFINE): {
        const Value* e = attr_element(locals, in, pc);
        if (!e) FALL_BACK(LOCAL_ATTR);
        pc += 3;
        locals[in->arg_int - 1] = *e;
        pc++;
        NEXT;
      }
      CASE(LOCAL_ATTR_DEFINE): {
        Value* field = slot_field(locals, in->local, pc);
        if (!field) FALL_BACK(LOAD_NAME);
        locals[in->arg_int - 1] = *field;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_ATTR_UPDATE): {
        // The field is read through the GET_ATTR's cache and written
        // through the SET_ATTR_POP's, which must name the same slot.
        Value* v = &locals[in->local - 1];
        Value* field = cached_field(*v, pc + 1);
        Value r;
        if (!field || cached_slot(*v, pc + 3) != field || !quick_operation(in, *field, in->constant, &r))
          FALL_BACK(LOAD_NAME);
        *field = r;
        pc += 4;
        NEXT;
      }
      CASE(LOCAL_ATTR_UPDATE_ATTR): {
        // The same, the operand a field of the slot in argc read through
        // its own GET_ATTR's cache; otherwise the update starts as
        // LOCAL_DUP_ATTR, which a second load of the same slot is too.
        Value* v = &locals[in->local - 1];
        Value* field = cached_field(*v, pc + 1);
        Value* by = field ? slot_field(locals, in->argc, pc + 3) : nullptr;
        Value r;
        if (!by || cached_slot(*v, pc + 5) != field || !quick_operation(in, *field, *by, &r)) FALL_BACK(LOCAL_DUP_ATTR);
        *field = r;
        pc += 6;
        NEXT;
      }
      CASE(LOCAL_ATTR_STORE): {
        Value r;
        Stored s = attr_store(locals, in, pc, &r);
        if (!s.ran) FALL_BACK(LOAD_NAME);
        pc += s.ran;
        if (UNLIKELY(!s.into_slot) && UNLIKELY(!push(E, f, sp, bp, stack_end, r))) goto overflow;
        NEXT;
      }
      CASE(LOCAL_ATTR_STEP): {
        Value r;
        Stored s = attr_store(locals, in, pc, &r);
        if (!s.ran) FALL_BACK(LOAD_NAME);
        pc += s.ran;
        if (UNLIKELY(!s.into_slot)) {
          if (UNLIKELY(!push(E, f, sp, bp, stack_end, r))) goto overflow;
          NEXT;
        }
        in = pc++;
        goto L_JUMP;
      }
      CASE(LOCAL_ATTR_LOCAL): {
        Value* field = slot_field(locals, in->local, pc);
        Value* b = field ? slot_at(locals, in->argc) : nullptr;
        if (!b) FALL_BACK(LOCAL_ATTR);
        if (UNLIKELY(!push2(E, f, sp, bp, stack_end, *field, *b))) goto overflow;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_ATTR_JUMP): {
        Value* field = slot_field(locals, in->local, pc);
        bool taken;
        if (!field || sp == bp || !quick_test(in, sp[-1], *field, &taken)) FALL_BACK(LOCAL_ATTR);
        sp--;
        pc += 2;
        if (!taken) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LOCAL_LOCAL_ATTR_JUMP): {
        Value* field = slot_field(locals, in->argc, pc + 1);
        bool taken;
        if (!field || !slot_test(in, locals[in->local - 1], *field, &taken)) FALL_BACK(LOAD_NAME);
        pc += 3;
        if (!taken) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LOCAL_ATTR_CONST_JUMP): {
        Value* field = slot_field(locals, in->local, pc);
        bool taken;
        if (!field || !quick_test(in, *field, in->constant, &taken)) FALL_BACK(LOCAL_ATTR);
        pc += 2;
        if (!taken) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LOCAL_ATTR_LOCAL_JUMP): {
        Value* field = slot_field(locals, in->local, pc);
        bool taken;
        if (!field || !slot_test(in, *field, locals[in->argc - 1], &taken)) FALL_BACK(LOCAL_ATTR_LOCAL);
        pc += 3;
        if (!taken) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LOCAL_DUP_ATTR): {
        Value* v = &locals[in->local - 1];
        Value* field = cached_field(*v, pc + 1);
        if (!field) FALL_BACK(LOAD_NAME);
        if (UNLIKELY(!push2(E, f, sp, bp, stack_end, *v, *field))) goto overflow;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_LOCAL_ATTR): {
        Value* a = slot_at(locals, in->local);
        Value* field = a ? slot_field(locals, in->argc, pc + 1) : nullptr;
        if (!field) FALL_BACK(LOAD_NAME);
        if (UNLIKELY(!push2(E, f, sp, bp, stack_end, *a, *field))) goto overflow;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_OP): {
        Value r;
        if (!operate_with_slot(locals, in, sp, bp, &r)) FALL_BACK(LOAD_NAME);
        sp[-1] = r;
        pc++;
        NEXT;
      }
      CASE(LOCAL_OP_STORE): {
        Value* to = slot_at(locals, in->arg_int);
        if (!to || !operate_with_slot(locals, in, sp, bp, to)) FALL_BACK(LOAD_NAME);
        sp--;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_OP_DEFINE): {
        Value r;
        if (!operate_with_slot(locals, in, sp, bp, &r)) FALL_BACK(LOAD_NAME);
        sp--;
        locals[in->arg_int - 1] = r;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_RETURN): {
        Value* v = slot_at(locals, in->local);
        if (!v) FALL_BACK(LOAD_NAME);
        ret = *v;
        goto do_return;
      }
      CASE(LOCAL_ATTR_RETURN): {
        Value* field = slot_field(locals, in->local, pc);
        if (!field) FALL_BACK(LOAD_NAME);
        ret = *field;
        goto do_return;
      }
      CASE(LOCAL_JUMP): {
        bool taken;
        if (sp == bp || !slot_test(in, sp[-1], locals[in->local - 1], &taken)) FALL_BACK(LOAD_NAME);
        sp--;
        pc++;
        if (!taken) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LOCAL_PAIR): {
        Value* a = slot_at(locals, in->local);
        Value* b = a ? slot_at(locals, in->argc) : nullptr;
        if (!b) FALL_BACK(LOAD_NAME);
        if (UNLIKELY(!push2(E, f, sp, bp, stack_end, *a, *b))) goto overflow;
        pc++;
        NEXT;
      }
      CASE(LOCAL_LOCAL_SET_ATTR): {
        // The room check stands for the two loads' pushes.
        Value* field = cached_slot(locals[in->local - 1], pc + 1);
        Value* v = field ? slot_at(locals, in->argc) : nullptr;
        if (!v) FALL_BACK(LOCAL_PAIR);
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 2))) goto overflow;
        *field = *v;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_CONST): {
        Value* a = slot_at(locals, in->local);
        if (!a) FALL_BACK(LOAD_NAME);
        if (UNLIKELY(!push2(E, f, sp, bp, stack_end, *a, in->constant))) goto overflow;
        pc++;
        NEXT;
      }
      CASE(LOCAL_INDEX): {
        const Value* e = slot_element(locals, in->local, in->argc);
        if (!e) goto slot_byte_read;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, *e))) goto overflow;
        pc += 2;
        NEXT;
      }
      CASE(LOCAL_OFFSET_INDEX): {
        Value index;
        Value* l = offset_index(locals, in, &index);
        if (!l) FALL_BACK(LOAD_NAME);
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;
        pc += 3;
        if (const Value* e = quick_element(*l, index)) *sp = *e;
        else if (UNLIKELY(!vm_index_get(*l, index, sp))) goto throw_;
        sp++;
        NEXT;
      }
      CASE(OFFSET_CONST_SET): {
        Value index;
        Value* l = offset_index(locals, in, &index);
        if (!l) FALL_BACK(LOAD_NAME);
        pc += 3;
        if (Value* e = quick_element(*l, index)) *e = pc[-1].constant;
        else if (UNLIKELY(!vm_index_set(*l, index, pc[-1].constant))) goto throw_;
        NEXT;
      }
      CASE(LOCAL_INDEX_DEFINE): {
        const Value* e = slot_element(locals, in->local, in->argc);
        if (!e) goto slot_byte_read;
        locals[in->arg_int - 1] = *e;
        pc += 3;
        NEXT;
      }
      CASE(LOCAL_SET_INDEX): {
        const Value* v = slot_at(locals, in->local);
        Value* e = v && sp - bp >= 2 ? quick_element(sp[-2], sp[-1]) : nullptr;
        if (!e) FALL_BACK(LOAD_NAME);
        *e = *v;
        sp -= 2;
        pc++;
        NEXT;
      }
      CASE(LOCAL_INDEX_SET): {
        Value* e = slot_element(locals, in->local, in->argc);
        const Value* v = e ? slot_at(locals, in->arg_int) : nullptr;
        if (!v) FALL_BACK(LOAD_NAME);
        *e = *v;
        pc += 3;
        NEXT;
      }
      CASE(INDEX_COPY): {
        Value* to = slot_element(locals, in->local, in->argc);
        const Value* from = to ? slot_element(locals, in->arg_int, in->index_slot) : nullptr;
        if (!from) FALL_BACK(LOAD_NAME);
        *to = *from;
        pc += 5;
        NEXT;
      }
      // The LOCAL_CONST_* and LOCAL_LOCAL_* forms, each with a handler of
      // its own: one shared by both would test which it runs at every turn.
#define FUSED_DEFINE(constant)                                                                       \
  do {                                                                                               \
    /* Written straight into the slot, as fused_store does. */                                       \
    int32_t step = fused_operation(locals, in, constant, &locals[in->arg_int - 1]);                  \
    if (!step) FALL_BACK(LOAD_NAME);                                                                 \
    pc += step + 1;                                                                                  \
    NEXT;                                                                                            \
  } while (0)
#define FUSED_OP(constant)                                                                           \
  do {                                                                                               \
    Value r;                                                                                         \
    int32_t step = fused_operation(locals, in, constant, &r);                                        \
    if (!step) FALL_BACK(LOAD_NAME);                                                                 \
    if (UNLIKELY(!push(E, f, sp, bp, stack_end, r))) goto overflow;                                  \
    pc += step;                                                                                      \
    NEXT;                                                                                            \
  } while (0)
#define FUSED_STORE(constant)                                                                        \
  do {                                                                                               \
    Value r;                                                                                         \
    Stored s = fused_store(locals, in, constant, &r);                                                \
    if (!s.ran) FALL_BACK(LOAD_NAME);                                                                \
    pc += s.ran;                                                                                     \
    if (UNLIKELY(!s.into_slot) && UNLIKELY(!push(E, f, sp, bp, stack_end, r))) goto overflow;        \
    NEXT;                                                                                            \
  } while (0)
  // The JUMP after the store (the end of a loop body) runs without a
  // dispatch of its own.
#define FUSED_STEP(constant)                                                                         \
  do {                                                                                               \
    Value r;                                                                                         \
    Stored s = fused_store(locals, in, constant, &r);                                                \
    if (!s.ran) FALL_BACK(LOAD_NAME);                                                                \
    pc += s.ran;                                                                                     \
    if (UNLIKELY(!s.into_slot)) {                                                                    \
      if (UNLIKELY(!push(E, f, sp, bp, stack_end, r))) goto overflow;                                \
      NEXT;                                                                                          \
    }                                                                                                \
    in = pc++;                                                                                       \
    goto L_JUMP;                                                                                     \
  } while (0)
#define FUSED_JUMP(constant)                                                                         \
  do {                                                                                               \
    bool taken;                                                                                      \
    int32_t step = fused_test(locals, in, constant, &taken);                                         \
    if (!step) FALL_BACK(LOAD_NAME);                                                                 \
    pc += step;                                                                                      \
    if (!taken) JUMP_TO(in->arg_int);                                                                \
    NEXT;                                                                                            \
  } while (0)
      CASE(LOCAL_CONST_DEFINE): FUSED_DEFINE(true);
      CASE(LOCAL_LOCAL_DEFINE): FUSED_DEFINE(false);
      CASE(LOCAL_CONST_OP): FUSED_OP(true);
      CASE(LOCAL_LOCAL_OP): FUSED_OP(false);
      CASE(LOCAL_CONST_STORE): FUSED_STORE(true);
      CASE(LOCAL_LOCAL_STORE): FUSED_STORE(false);
      CASE(LOCAL_CONST_STEP): FUSED_STEP(true);
      CASE(LOCAL_LOCAL_STEP): FUSED_STEP(false);
      CASE(LOCAL_CONST_JUMP): FUSED_JUMP(true);
      CASE(LOCAL_LOCAL_JUMP): FUSED_JUMP(false);
#undef FUSED_DEFINE
#undef FUSED_OP
#undef FUSED_STORE
#undef FUSED_STEP
#undef FUSED_JUMP
      CASE(STORE_NAME): {
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        Value* v = local_slot(locals, in);
        if (UNLIKELY(!v)) v = nonlocal_binding(f->env, in->cold, E.scopes.epoch);
        if (UNLIKELY(!v)) vesk_fatal("[Runtime Error] Undefined variable '%s' (use 'let' to declare)\n", in->cold->arg_str);
        *v = *--sp;
        NEXT;
      }
      CASE(DEFINE_NAME):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        sp--;
        if (LIKELY(in->local)) locals[in->local - 1] = *sp;
        else dict_set_h(f->env->vars, in->cold->arg_str, in->cold->hash, *sp);
        NEXT;
      CASE(CONST_BINARY):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;  // where the LOAD_CONST would have overflowed
        operand = &in->constant;
        goto binary;
      CASE(BINARY_SET_ATTR): {
        // The instance under the operands; the SET_ATTR_POP's cache must
        // name its slot.
        Value r;
        Value* field;
        if (sp - bp < 3 || !quick_operation(in, sp[-2], sp[-1], &r) || !(field = cached_slot(sp[-3], pc)))
          FALL_BACK(BINARY_OP);
        *field = r;
        sp -= 3;
        pc++;
        NEXT;
      }
      CASE(BINARY_DEFINE): {
        // The slot is the DEFINE_NAME's.
        Value r;
        if (sp - bp < 2 || !quick_operation(in, sp[-2], sp[-1], &r)) FALL_BACK(BINARY_OP);
        sp -= 2;
        locals[pc->local - 1] = r;
        pc++;
        NEXT;
      }
      CASE(BINARY_STORE): {
        // The slot is the STORE_NAME's, when bound.
        Value* to = slot_at(locals, pc->local);
        if (!to || sp - bp < 2) FALL_BACK(BINARY_OP);
        if (UNLIKELY(!operation_into(in, sp, to))) goto binary_failed;
        sp -= 2;
        pc++;
        NEXT;
      }
      CASE(BINARY_STEP): {
        // The same, then the JUMP after the store.
        Value* to = slot_at(locals, pc->local);
        if (!to || sp - bp < 2) FALL_BACK(BINARY_OP);
        if (UNLIKELY(!operation_into(in, sp, to))) goto binary_failed;
        sp -= 2;
        pc++;
        in = pc++;
        goto L_JUMP;
      }
      CASE(BINARY_RETURN):
        if (sp - bp < 2 || !quick_operation(in, sp[-2], sp[-1], &ret)) FALL_BACK(BINARY_OP);
        goto do_return;
      CASE(CONST_LOCAL_OP): {
        // The constant operated with the LOCAL_OP's slot, by its operator.
        Value r;
        if (!slot_operation(in, in->constant, locals[in->argc - 1], &r)) FALL_BACK(LOAD_CONST);
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, r))) goto overflow;
        pc += 2;
        NEXT;
      }
      CASE(CONST_DEFINE_PAIR):
        locals[in->local - 1] = in->constant;
        locals[pc->local - 1] = pc->constant;
        pc++;
        NEXT;
      CASE(BINARY_OP):
        if (UNLIKELY(sp - bp < 2)) goto underflow;
        operand = --sp;
      binary: {
        Value* a = sp - 1;
        const Value& b = *operand;
        if (LIKELY(numbers(*a, b))) {
          switch (in->opk) {
            case OPK_ADD: a->as.num += b.as.num; NEXT;
            case OPK_SUB: a->as.num -= b.as.num; NEXT;
            case OPK_MUL: a->as.num *= b.as.num; NEXT;
            case OPK_LT: case OPK_LE: case OPK_GT: case OPK_GE: case OPK_EQ: case OPK_NE:
              set_bool(a, compare(in->opk, a->as.num, b.as.num));
              NEXT;
            case OPK_DIV:
              if (b.as.num == 0.0) break;
              a->as.num /= b.as.num;
              NEXT;
            case OPK_MOD:
              if (b.as.num == 0.0) break;
              a->as.num = vm_fmod(a->as.num, b.as.num);
              NEXT;
            default: break;
          }
        }
        bool equal;
        if (quick_equality(in, *a, b, &equal)) {
          set_bool(a, equal);
          NEXT;
        }
        if (UNLIKELY(!vm_binary(in, a, b))) goto throw_;
        NEXT;
      }
      CASE(UNARY_OP):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (in->opk == OPK_NEG) sp[-1] = vm_negate(sp[-1]);
        else set_bool(&sp[-1], !truth_of(sp[-1]));
        NEXT;
      CASE(JUMP):
        if (UNLIKELY(!safepoint(E, f, pc, sp))) goto throw_;
        JUMP_TO(in->arg_int);
        NEXT;
      CASE(JUMP_IF_FALSE):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        sp--;
        if (!truth_of(*sp)) JUMP_TO(in->arg_int);
        NEXT;
      CASE(AND_JUMP):
      CASE(OR_JUMP): {
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        const Value& v = sp[-1];
        bool truth = truth_of(v);
        if (truth == (in->op == OR_JUMP)) {
          JUMP_TO(in->arg_int);
        } else {
          sp--;
        }
        NEXT;
      }
      CASE(AND_RETURN):
      CASE(OR_RETURN):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (truth_of(sp[-1]) == (in->op == OR_RETURN)) {
          ret = sp[-1];
          goto do_return;
        }
        sp--;
        NEXT;
      CASE(AND_ELSE):
      CASE(OR_ELSE):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        sp--;
        if (truth_of(*sp) == (in->op == OR_ELSE)) JUMP_TO(in->arg_int);
        NEXT;
      CASE(POP):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        sp--;
        NEXT;
      CASE(RETURN):
        ret = sp > bp ? *--sp : vnull();
        goto do_return;
      CASE(CONST_TEST):
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;  // where the LOAD_CONST would have overflowed
        if (!truth_of(in->constant)) JUMP_TO(in->arg_int);
        NEXT;
      CASE(LOCAL_TEST): {
        // The JUMP_IF_FALSE after the load, or an AND_ELSE, which tests
        // and jumps alike.
        const Value* v = slot_at(locals, in->local);
        if (!v) FALL_BACK(LOAD_NAME);
        pc++;
        if (!truth_of(*v)) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LOCAL_NULL_JUMP): {
        const Value* a = slot_at(locals, in->local);
        if (!a) FALL_BACK(LOAD_NAME);
        pc++;
        if ((a->tag == T_NULL) != (in->opk == OPK_EQ)) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(NULL_COMPARE_JUMP):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;  // where the LOAD_CONST would have overflowed
        sp--;
        if ((sp->tag == T_NULL) != (in->opk == OPK_EQ)) JUMP_TO(in->arg_int);
        NEXT;
      CASE(CONST_COMPARE_JUMP):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;  // where the LOAD_CONST would have overflowed
        sp -= 1;
        operand = &in->constant;
        goto compare_jump;
      CASE(COMPARE_JUMP):
        // A comparison and the JUMP_IF_FALSE that tests it, as one.
        if (UNLIKELY(sp - bp < 2)) goto underflow;
        sp -= 2;
        operand = &sp[1];
      compare_jump: {
        bool truth;
        const Value& b = *operand;
        if (LIKELY(numbers(sp[0], b))) {
          truth = compare(in->opk, sp[0].as.num, b.as.num);
        } else if (!quick_equality(in, sp[0], b, &truth)) {
          if (UNLIKELY(!vm_binary(in, &sp[0], b))) {
            sp++;
            goto throw_;
          }
          truth = vesk_truthy(sp[0]);
        }
        if (!truth) JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(END_CODE):
        ret = vnull();
        goto do_return;
      CASE(CALL_JUMP):
        n = in->argc;
        goto call;
      CASE(CALL):
      CASE(CALL_POP):
        n = in->arg_int;
      call:
        if (UNLIKELY(!safepoint(E, f, pc, sp))) goto throw_;
        if (UNLIKELY(n < 0 || sp - bp < (long)n + 1)) goto bad_count;
        slot = sp - n - 1;
        callee = *slot;
        goto invoke;
      CASE(MAKE_LIST): {
        int32_t k = in->arg_int > 0 ? in->arg_int : 0;
        if (UNLIKELY(sp - bp < k)) goto underflow;
        Value l = vm_make_list(sp - k, k);
        sp -= k;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, l))) goto overflow;
        NEXT;
      }
      CASE(MAKE_DICT): {
        int32_t k = in->arg_int > 0 ? in->arg_int : 0;
        if (UNLIKELY((sp - bp) / 2 < k)) goto underflow;
        Value d;
        bool ok = vm_make_dict(sp - 2 * (long)k, k, in->cold->dict_template, &d);
        sp -= 2 * (long)k;
        if (UNLIKELY(!ok)) goto throw_;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, d))) goto overflow;
        NEXT;
      }
      CASE(INDEX_GET): {
        if (UNLIKELY(sp - bp < 2)) goto underflow;
        if (const Value* e = quick_index(sp[-2], sp[-1])) {
          sp[-2] = *e;
          sp--;
          NEXT;
        }
        Value key = *--sp;
        if (UNLIKELY(!vm_index_get(sp[-1], key, &sp[-1]))) { sp--; goto throw_; }
        NEXT;
      }
      CASE(INDEX_SET):
      CASE(INDEX_SET_POP): {
        if (UNLIKELY(sp - bp < 3)) goto underflow;
        sp -= 3;
        if (sp[0].tag == T_LIST && sp[1].tag == T_NUMBER) {
          double d = sp[1].as.num;
          List* l = sp[0].as.list;
          if (d >= 0 && d < (double)l->count) {
            l->items[(int32_t)d] = sp[2];
            if (in->op == INDEX_SET) {
              sp[0] = sp[2];
              sp++;
            }
            NEXT;
          }
        } else if (sp[0].tag == T_DICT && sp[1].tag == T_STRING) {
          dict_set_h(sp[0].as.dict, sp[1].as.str, str_hash(sp[1].as.str), sp[2]);
          if (UNLIKELY(E.exc.thrown)) goto throw_;
          if (in->op == INDEX_SET) {
            sp[0] = sp[2];
            sp++;
          }
          NEXT;
        }
        if (UNLIKELY(!vm_index_set(sp[0], sp[1], sp[2]))) goto throw_;
        if (in->op == INDEX_SET) {
          sp[0] = sp[2];
          sp++;
        }
        NEXT;
      }
      CASE(CONST_SET_ATTR):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;  // where the LOAD_CONST would have overflowed
        sp--;
        if (Value* v = cached_slot(sp[0], in)) *v = in->constant;
        else if (UNLIKELY(!vm_set_attr(sp[0], in->cold->arg_str, in->cold->hash, in->constant, in))) goto throw_;
        NEXT;
      CASE(CONST_INDEX_SET): {
        if (UNLIKELY(sp - bp < 2)) goto underflow;
        if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;  // where the LOAD_CONST would have overflowed
        sp -= 2;
        if (sp[0].tag == T_LIST && sp[1].tag == T_NUMBER) {
          double d = sp[1].as.num;
          List* l = sp[0].as.list;
          if (d >= 0 && d < (double)l->count) {
            l->items[(int32_t)d] = in->constant;
            NEXT;
          }
        }
        if (UNLIKELY(!vm_index_set(sp[0], sp[1], in->constant))) goto throw_;
        NEXT;
      }
      CASE(GET_ATTR): {
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (Value* v = cached_field(sp[-1], in)) {
          sp[-1] = *v;
          NEXT;
        }
        if (UNLIKELY(!vm_get_attr(&sp[-1], in->cold->arg_str, in->cold->hash, in))) goto throw_;
        NEXT;
      }
      CASE(SET_ATTR):
      CASE(SET_ATTR_POP): {
        if (UNLIKELY(sp - bp < 2)) goto underflow;
        sp -= 2;
        if (Value* v = cached_slot(sp[0], in)) {
          *v = sp[1];
        } else if (UNLIKELY(!vm_set_attr(sp[0], in->cold->arg_str, in->cold->hash, sp[1], in))) {
          goto throw_;
        }
        if (in->op == SET_ATTR) {
          sp[0] = sp[1];
          sp++;
        }
        NEXT;
      }
      CASE(METHOD_CALL):
      CASE(METHOD_CALL_POP):
      CASE(METHOD_CALL_JUMP):
        if (UNLIKELY(!safepoint(E, f, pc, sp))) goto throw_;
        n = in->argc;
        if (UNLIKELY(n < 0 || sp - bp < (long)n + 1)) goto bad_count;
        slot = sp - n - 1;
        goto method_call;
      CASE(MAKE_FUNCTION): {
        const FunctionProto* proto = in->cold->fn_proto;
        if (UNLIKELY(!proto)) { vesk_error("MAKE_FUNCTION without a function definition"); goto throw_; }
        Function* fn = (Function*)arena_alloc(sizeof(Function));
        *fn = *proto;
        fn->closure = f->env;
        f->env->kept = 1;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, vobj(T_FUNCTION, fn)))) goto overflow;
        NEXT;
      }
      CASE(MAKE_CLASS): {
        Value c;
        ClassProto* proto = in->cold->class_proto;
        if (UNLIKELY(!proto)) { vesk_error("MAKE_CLASS without a class definition"); goto throw_; }
        f->env->kept = 1;
        if (UNLIKELY(!vm_make_class(proto, f->env, &c))) goto throw_;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, c))) goto overflow;
        NEXT;
      }
      CASE(THROW):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        E.exc.value = *--sp;
        E.exc.thrown = 1;
        if (UNLIKELY(!E.finally.pending.empty()))
          E.finally.resumed_line = vm_finally_resume(E, E.vm.frame_count, E.exc.value);
        goto throw_;
      CASE(SETUP_TRY):
        if (UNLIKELY(f->try_count >= MAX_TRIES_PER_FRAME)) vesk_fatal("try stack overflow\n");
        if (UNLIKELY(E.vm.try_top >= E.vm.try_cap)) vm_grow_tries();
        E.vm.tries[E.vm.try_top++] = {in->arg_int, in->cold->err_var, (int32_t)(sp - bp), in->cold->hash, in->local};
        f->try_count++;
        NEXT;
      CASE(END_TRY):
        if (f->try_count > 0) {
          f->try_count--;
          E.vm.try_top--;
        }
        NEXT;
      CASE(IMPORT):
        goto import;
      CASE(RANGE_ITER):
        // A call of range whose result the MAKE_ITER after it takes: made
        // into that iterator here, and the MAKE_ITER stepped over.
        n = in->arg_int;
        if (LIKELY(n >= 0 && sp - bp >= (long)n + 1 && pc->op == MAKE_ITER)) {
          slot = sp - n - 1;
          if (slot->tag == T_BUILTIN && slot->as.builtin == bi_range) {
            bool ok = vm_range_iter(slot + 1, n, ctx, slot);
            sp = slot + ok;
            if (UNLIKELY(!ok)) goto throw_;
            pc++;
            NEXT;
          }
        }
        goto call;
      CASE(MAKE_ITER):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(!vm_make_iter(sp[-1], &sp[-1]))) { sp--; goto throw_; }
        NEXT;
      CASE(FOR_ITER): {
        if (UNLIKELY(!safepoint(E, f, pc, sp))) goto throw_;
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(sp[-1].tag != T_ITERATOR)) { vesk_error("FOR_ITER without an iterator"); goto throw_; }
        Iterator* it = sp[-1].as.iter;
        Value el;
        if (it->kind == ITER_LIST) {
          List* l = (List*)it->source;
          if (it->index < l->count) {
            if (UNLIKELY(!push(E, f, sp, bp, stack_end, l->items[it->index++]))) goto overflow;
            NEXT;
          }
        } else if (it->kind == ITER_RANGE) {
          RangeIterator* r = (RangeIterator*)it;
          double x = r->next;
          if (r->step > 0 ? x < r->stop : x > r->stop) {
            r->next = x + r->step;
            if (UNLIKELY(!push(E, f, sp, bp, stack_end, vnum(x)))) goto overflow;
            NEXT;
          }
        } else if (vm_for_iter(it, &el)) {
          if (UNLIKELY(!push(E, f, sp, bp, stack_end, el))) goto overflow;
          NEXT;
        }
        sp--;
        JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(FOR_DEFINE): {
        // FOR_ITER and the DEFINE_NAME of a slot after it, as one. The
        // element goes straight to the slot, once there is room for the
        // push it stands for.
        if (UNLIKELY(!safepoint(E, f, pc, sp))) goto throw_;
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(sp[-1].tag != T_ITERATOR)) { vesk_error("FOR_ITER without an iterator"); goto throw_; }
        Iterator* it = sp[-1].as.iter;
        Value* to = &locals[in->local - 1];
        if (it->kind == ITER_RANGE) {
          RangeIterator* r = (RangeIterator*)it;
          double x = r->next;
          if (r->step > 0 ? x < r->stop : x > r->stop) {
            r->next = x + r->step;
            if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;
            *to = vnum(x);
            NEXT;
          }
        } else if (it->kind == ITER_LIST) {
          List* l = (List*)it->source;
          if (it->index < l->count) {
            if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;
            *to = l->items[it->index++];
            NEXT;
          }
        } else {
          Value el;
          if (vm_for_iter(it, &el)) {
            if (UNLIKELY(!room(E, f, sp, bp, stack_end, 1))) goto overflow;
            *to = el;
            NEXT;
          }
        }
        sp--;
        JUMP_TO(in->arg_int);
        NEXT;
      }
      CASE(LINE):
        ctx->line = in->arg_int;
        NEXT;
      CASE(DUP):
        if (UNLIKELY(sp - bp < 1)) goto underflow;
        if (UNLIKELY(!push(E, f, sp, bp, stack_end, sp[-1]))) goto overflow;
        NEXT;
    }

  method_call: {
    // An instance first, without the switch's indirect jump; a super
    // reference calls through its class the same way.
    Value recv = *slot;
    Instance* self;
    Class* cls;
    if (LIKELY(recv.tag == T_INSTANCE)) {
      self = recv.as.inst;
      cls = self->cls;
    } else if (recv.tag == T_SUPER) {
      self = recv.as.sup->self;
      cls = recv.as.sup->cls;
    } else {
      switch (recv.tag) {
        case T_STRING:
        case T_LIST: {
          const char* name = in->cold->method;
          if (UNLIKELY(in->opk == METHOD_UNRESOLVED)) in->opk = (int16_t)method_id(name);
          MethodId id = (MethodId)in->opk;
          Value r = recv.tag == T_STRING ? str_method_id(recv.as.str, id, name, slot + 1, n)
                                         : list_method_id(recv.as.list, id, name, slot + 1, n);
          sp = slot;
          *sp++ = r;
          if (UNLIKELY(E.exc.thrown)) goto throw_;
          if (drop_result(in, sp)) JUMP_TO(in->arg_int);
          NEXT;
        }
        case T_DICT:
        case T_MODULE: {
          DictEntry* e = dict_get_h(recv.as.dict, in->cold->method, in->cold->hash);
          if (UNLIKELY(!e)) {
            vesk_error("Module has no function '%s'", in->cold->method);
            goto call_failed;
          }
          callee = e->value;
          goto invoke;
        }
        default:
          vesk_error("Cannot call method on %s", vesk_type_name(recv.tag));
          goto call_failed;
      }
    }
    Function* m = cached_method(cls, in);
    if (UNLIKELY(!m)) {
      if (recv.tag == T_INSTANCE) vesk_error("'%s' has no method '%s'", cls->name, in->cold->method);
      else vesk_error("super has no method '%s'", in->cold->method);
      goto call_failed;
    }
    Env* env = vm_bind_method(m, cls, self, in->cold->method, slot + 1, n, E.scopes);
    if (UNLIKELY(!env)) goto call_failed;
    f->pc = pc;
    Frame* nf = vm_push_frame(call_kind(FRAME_CALL, in), body_code(m, plain), body_count(m, plain), env, (int32_t)(slot - E.vm.stack), m->name,
                              m->source, E.vm);
    if (UNLIKELY(!nf)) goto call_failed;
    ENTER_FRAME(nf, slot, env);
    NEXT;
  }

  invoke:
    switch (callee.tag) {
      case T_FUNCTION: {
        Function* fn = callee.as.fn;
        Env* env = vm_bind_call(fn, slot + 1, n, E.scopes);
        if (UNLIKELY(!env)) goto call_failed;
        f->pc = pc;
        Frame* nf = vm_push_frame(call_kind(FRAME_CALL, in), body_code(fn, plain), body_count(fn, plain), env, (int32_t)(slot - E.vm.stack), fn->name,
                                  fn->source, E.vm);
        if (UNLIKELY(!nf)) goto call_failed;
        ENTER_FRAME(nf, slot, env);
        NEXT;
      }
      case T_BUILTIN:
      case T_HOST: {
        const Value* stack = E.vm.stack;
        const Frame* frames = E.vm.frames;
        publish(E, f, pc, sp);
        Value r = callee.tag == T_BUILTIN ? vm_call_builtin(callee.as.builtin, slot + 1, n, ctx)
                                          : callee.as.host->call(callee.as.host, slot + 1, n, ctx);
        // Frames the callee ran have ended; only a move of the stack or of
        // the frame array leaves the loop's pointers stale.
        if (UNLIKELY(E.vm.stack != stack || E.vm.frames != frames)) {
          int32_t slot_i = (int32_t)(slot - stack);
          LOAD_FRAME();
          slot = E.vm.stack + slot_i;
        }
        sp = slot;
        *sp++ = r;
        if (UNLIKELY(E.exc.thrown)) goto throw_;
        if (drop_result(in, sp)) JUMP_TO(in->arg_int);
        NEXT;
      }
      case T_CLASS: {
        Class* cls = callee.as.cls;
        Instance* self = vm_new_instance(cls);
        Function* init = cached_init(cls, in);
        if (!init) {
          sp = slot;
          *sp++ = vobj(T_INSTANCE, self);
          if (drop_result(in, sp)) JUMP_TO(in->arg_int);
          NEXT;
        }
        Env* env = vm_bind_init(init, cls, self, slot + 1, n, E.scopes);
        if (UNLIKELY(!env)) goto call_failed;
        f->pc = pc;
        Frame* nf = vm_push_frame(call_kind(FRAME_INIT, in), body_code(init, plain), body_count(init, plain), env, (int32_t)(slot - E.vm.stack), init->name,
                                  init->source, E.vm);
        if (UNLIKELY(!nf)) goto call_failed;
        nf->instance = vobj(T_INSTANCE, self);
        ENTER_FRAME(nf, slot, env);
        NEXT;
      }
      default:
        vesk_error("Value is not callable (type: %s)", vesk_type_name(callee.tag));
        goto call_failed;
    }

  slot_byte_read: {
    // A LOCAL_INDEX or LOCAL_INDEX_DEFINE whose element is no list's: a
    // string's byte, away from the list reads; anything else runs as the
    // instructions themselves.
    const Value* t = slot_at(locals, in->local);
    const Value* i = t ? slot_at(locals, in->argc) : nullptr;
    const Value* e = i ? quick_byte(*t, *i) : nullptr;
    if (!e) FALL_BACK(LOAD_NAME);
    if (in->op == LOCAL_INDEX) {
      if (UNLIKELY(!push(E, f, sp, bp, stack_end, *e))) goto overflow;
      pc += 2;
    } else {
      locals[in->arg_int - 1] = *e;
      pc += 3;
    }
    NEXT;
  }

  binary_failed:
    // Where a BINARY_OP that raised leaves the stack: its left operand.
    sp--;
    goto throw_;

  call_failed:
    sp = slot;
    *sp++ = vnull();
    goto throw_;

  bad_count:
    vesk_error("%s with %d arguments but %d values on the stack", opcode_name(in->op), (int)n, (int)(sp - bp));
    goto throw_;

  underflow:
    vesk_error("Operand stack underflow in %s", opcode_name(in->op));
    goto throw_;

  overflow:
    vesk_error("Operand stack overflow (limit %d values)", MAX_STACK_VALUES);
    goto throw_;

  import: {
    if (UNLIKELY(E.vm.import_depth >= MAX_IMPORT_DEPTH)) {
      vesk_error("Maximum call depth exceeded (limit %d nested imports)", MAX_IMPORT_DEPTH);
      goto throw_;
    }
    Instr* mcode;
    int32_t mcount;
    const char* source;
    publish(E, f, pc, sp);
    bool loaded = vm_import_load(ctx, in->cold->path, &mcode, &mcount, &source);
    LOAD_FRAME();
    if (!loaded) goto throw_;
    Env* menv = env_new(ctx->globals);
    Frame* nf = vm_push_frame(FRAME_IMPORT, mcode, mcount, menv, (int32_t)(sp - E.vm.stack), "<module>", source, E.vm);
    if (UNLIKELY(!nf)) goto throw_;
    nf->path = in->cold->path;
    nf->alias = in->cold->alias;
    E.vm.import_depth++;
    LOAD_FRAME();
    sp = bp;
    NEXT;
  }

  do_return: {
    Frame* ended = vm_end_frame(f, E);
    if (ended->kind == FRAME_ENTRY) return ret;
    // The caller's frame is the one below; stack_end is current, since the
    // stack grows only through grow_stack or in native code, after which the
    // loop reloads everything.
    f = ended - 1;
    code = f->code;
    pc = f->pc;
    bp = E.vm.stack + f->base;
    locals = f->env->slots;
    sp = E.vm.stack + ended->base;
    if (ended->kind == FRAME_CALL) *sp++ = ret;
    else if (ended->kind == FRAME_CALL_TEST) {
      // The call instruction, folded with its JUMP_IF_FALSE, is the one
      // before the caller's pc.
      if (!truth_of(ret)) JUMP_TO(pc[-1].arg_int);
    } else if (ended->kind == FRAME_INIT) *sp++ = ended->instance;
    else if (ended->kind == FRAME_IMPORT) vm_import_publish(ctx, ended->env, ended->path, ended->alias);
    NEXT;
  }

  throw_:
    // The innermost handler of the current frame takes the throw; frames
    // without one end, and their callers handle it in turn.
    for (;;) {
      if (f->try_count > 0 && (!E.exc.stop_run || vm_take_stop(E, f))) {
        f->try_count--;
        E.vm.try_top = f->try_base + f->try_count;
        TryHandler h = E.vm.tries[E.vm.try_top];
        // Slots popped since SETUP_TRY were no roots of the collector; a
        // handler gets them back as null, never as what they held.
        for (Value* height = bp + h.saved_sp; sp < height;) *sp++ = vnull();
        sp = bp + h.saved_sp;
        if (h.err_var) define_name(f->env, h.err_var, h.hash, h.local, E.exc.value);
        E.exc.thrown = 0;
        if (UNLIKELY(!E.finally.pending.empty() || vm_is_finally_handler(h.err_var)))
          vm_finally_caught(E, h.err_var, f->try_count, site_line(E, pc, code));
        E.finally.resumed_line = 0;
        E.sites.clear();
        if (LIKELY((uint32_t)h.catch_ip <= (uint32_t)f->count)) {
          pc = code + h.catch_ip;
        } else if (h.catch_ip > 0) {
          pc = code + f->count;
        } else {
          vesk_error("Invalid catch target %d", h.catch_ip);
          continue;
        }
        break;
      }
      E.sites.push_back({f->name, f->source, site_line(E, pc, code)});
      if (UNLIKELY(!E.finally.pending.empty())) vm_finally_forget(E, E.vm.frame_count - 1, INT32_MAX);
      if (vm_pop_frame(E)->kind == FRAME_ENTRY) return vnull();
      LOAD_FRAME();
    }
  }
}

// The loop's own macros end with it.
#undef JUMP_TO
#undef LOAD_FRAME
#undef ENTER_FRAME
#undef CASE
#undef FALL_BACK
#undef NEXT

namespace {
// Static initialisation, when the engine is loaded: before any code is made.
// clang-format on
[[maybe_unused]] const bool g_handlers_set = (vm_execute<false>(nullptr), true);
}  // namespace

Value vm_run_frame(RunContext* ctx, Instr* code, int32_t count, Env* env, const char* name) {
  int32_t top = engine().vm.stack_top;
  Frame* f = vm_push_frame(FRAME_ENTRY, code, count, env, top, name, nullptr);
  if (!f) return vnull();
  WorkScope work(ctx);
  engine().vm.native_depth++;
  // The document's own code carries no handlers.
  Value r = ctx->plain || ctx->counting ? vm_execute<true>(ctx) : vm_execute<false>(ctx);
  engine().vm.native_depth--;
  engine().vm.stack_top = top;
  return r;
}

Value vm_call(RunContext* ctx, Value* args, int32_t argc, Value callee) {
  const int32_t plain = ctx->plain;
  switch (callee.tag) {
    case T_BUILTIN: return vm_call_builtin(callee.as.builtin, args, argc, ctx);
    case T_HOST: return callee.as.host->call(callee.as.host, args, argc, ctx);
    case T_FUNCTION: {
      Function* fn = callee.as.fn;
      Env* env = vm_bind_call(fn, args, argc);
      if (!env) return vnull();
      // The activation goes back as a returning call's does; a host that
      // calls a function many times then makes no garbage of them.
      Value r = vm_run_frame(ctx, body_code(fn, plain), body_count(fn, plain), env, fn->name);
      env_release(env);
      return r;
    }
    case T_CLASS: {
      Class* cls = callee.as.cls;
      Instance* self = vm_new_instance(cls);
      Value* init = class_lookup_h(cls, INIT_NAME, INIT_HASH);
      if (init) {
        Env* env = vm_bind_init(init->as.fn, cls, self, args, argc);
        if (!env) return vnull();
        vm_run_frame(ctx, body_code(init->as.fn, plain), body_count(init->as.fn, plain), env, init->as.fn->name);
        env_release(env);
      }
      return vobj(T_INSTANCE, self);
    }
    default: vesk_error("Value is not callable (type: %s)", vesk_type_name(callee.tag)); return vnull();
  }
}

void vm_reset() {
  engine().vm.frame_count = 0;
  engine().vm.try_top = 0;
  engine().vm.stack_top = 0;
  engine().vm.import_depth = 0;
  engine().vm.native_depth = 0;
  rt().exc.stop_run = false;
  engine().sites.clear();
  vm_finally_reset(engine());
}

#undef ALWAYS_INLINE
#undef UNLIKELY
#undef LIKELY
