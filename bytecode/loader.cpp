#include "bytecode/loader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/intern.h"
#include "runtime/state.h"

namespace {

// Per process; see jp_set_function_hook.
void (*g_function_hook)(FunctionProto*) = nullptr;

}  // namespace

void jp_set_function_hook(void (*hook)(FunctionProto* fn)) { g_function_hook = hook; }

namespace {

FunctionProto* load_fn(const char** cursor, bool method);

// Bounds the native recursion of nested definitions and skipped values.
constexpr int MAX_NESTING = 2000;

struct NestGuard {
  explicit NestGuard(const char* at) {
    if (++rt().load.nesting > MAX_NESTING) vesk_fatal("JSON parse error: nesting too deep near: %.20s\n", at);
  }
  ~NestGuard() { rt().load.nesting--; }
};

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skip_ws(const char** c) {
  while (is_ws(**c)) (*c)++;
}

[[noreturn]] void expected(char want, const char* at) {
  vesk_fatal("JSON parse error: expected '%c', got '%c' near: %.20s\n", want, *at, at);
}

// The terminating zero never equals want, so text that stops early is fatal here and the cursor
// cannot pass the end.
void require(const char** c, char want) {
  skip_ws(c);
  if (**c != want) expected(want, *c);
  (*c)++;
}

bool starts_with(const char* c, const char* word) { return strncmp(c, word, strlen(word)) == 0; }

// When no number starts here, strtod leaves end at its start: the result is 0 and the cursor stays
// put for the next read to judge.
double read_number(const char** c) {
  skip_ws(c);
  char* end;
  double d = strtod(*c, &end);
  *c = end;
  return d;
}

// Casting a double that does not fit an int32_t is undefined behaviour, so the range is clamped
// first: 1e10 gives INT32_MAX, NaN gives 0, and -2.9 truncates to -2.
int32_t to_int32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return (int32_t)d;
}

int32_t read_int(const char** c) { return to_int32(read_number(c)); }

// After a member's value: whitespace and at most one comma.
void skip_separator(const char** c) {
  skip_ws(c);
  if (**c == ',') (*c)++;
}

// Room for a string that is only compared (a member's name, an opcode's,
// a constant's kind), so that it need not go into the arena, which keeps
// every string for as long as its load space.
struct KeyBuffer {
  char text[32];
};

// Such a string: in buf when it is short and has no escape (as the
// compiler writes all of them), else as jp_read_str reads it.
const char* read_key(const char** c, KeyBuffer& buf) {
  skip_ws(c);
  if (**c == '"') {
    // Copied while it is scanned: the names are a few characters.
    const char* p = *c + 1;
    for (size_t n = 0; n < sizeof buf.text; n++, p++) {
      char ch = *p;
      if (ch == '"') {
        buf.text[n] = '\0';
        *c = p + 1;
        return buf.text;
      }
      if (ch == '\\' || ch == '\0') break;
      buf.text[n] = ch;
    }
  }
  return jp_read_str(c);
}

// A name or string constant, as its canonical string (runtime/intern.h):
// one that read_key's rule lets be read in place reaches the arena only
// when no equal text is interned yet.
const char* read_interned(const char** c) {
  KeyBuffer buf;
  const char* text = read_key(c, buf);
  return text == buf.text ? intern_bytes(text, strlen(text)) : intern(text);
}

// Reads an object's members: "{", then name ":" value pairs with optional
// commas, then "}". on_member(name) reads the value of a member it knows
// and returns true, or returns false to have it skipped. The name lasts
// only for the call.
template <class OnMember>
void read_members(const char** c, OnMember on_member) {
  require(c, '{');
  KeyBuffer buf;
  for (;;) {
    skip_ws(c);
    if (**c == '}') {
      (*c)++;
      return;
    }
    const char* member = read_key(c, buf);
    require(c, ':');
    if (!on_member(member)) jp_skip_value(c);
    skip_separator(c);
  }
}

// The opcodes by name, in an open-addressed table: every instruction of a
// document names its opcode, and comparing the name with each in turn cost
// more than reading the instruction.
class OpcodeIndex {
 public:
  OpcodeIndex() {
    for (int8_t& s : slots_) s = -1;
    for (int32_t i = 1; i < OPCODE_COUNT; i++) {
      uint32_t h = hash(OPCODE_FACTS[i].name);
      while (slots_[h] >= 0) h = (h + 1) & (SLOTS - 1);
      slots_[h] = (int8_t)i;
    }
  }

  // The opcode named name, or -1.
  int32_t find(const char* name) const {
    for (uint32_t h = hash(name); slots_[h] >= 0; h = (h + 1) & (SLOTS - 1))
      if (strcmp(OPCODE_FACTS[slots_[h]].name, name) == 0) return slots_[h];
    return -1;
  }

 private:
  static constexpr uint32_t SLOTS = 128;
  static_assert(OPCODE_COUNT < SLOTS / 2);

  static uint32_t hash(const char* name) {
    uint32_t h = 2166136261u;
    for (const char* p = name; *p; p++) h = (h ^ (unsigned char)*p) * 16777619u;
    return h & (SLOTS - 1);
  }

  int8_t slots_[SLOTS];
};

int32_t lookup_opcode(const char* name) {
  static const OpcodeIndex index;
  int32_t op = index.find(name);
  if (op < 0) vesk_fatal("Unknown opcode: %s\n", name);
  return op;
}

Value read_constant(const char** c) {
  KeyBuffer buf;
  require(c, '{');
  read_key(c, buf);
  require(c, ':');
  const char* kind = read_key(c, buf);
  Value v = vnull();
  bool s = strcmp(kind, "s") == 0, n = strcmp(kind, "n") == 0, b = strcmp(kind, "b") == 0;
  if (s || n || b) {
    require(c, ',');
    read_key(c, buf);
    require(c, ':');
    if (s) {
      v = vstr(read_interned(c));
    } else if (n) {
      v = vnum(read_number(c));
    } else {
      skip_ws(c);
      if (starts_with(*c, "true")) {
        *c += 4;
        v = VESK_TRUE;
      } else {
        for (int i = 0; i < 5 && **c; i++) (*c)++;
        v = VESK_FALSE;
      }
    }
  }
  require(c, '}');
  return v;
}

const char** read_params(const char** c, int32_t* count) {
  require(c, '[');
  int32_t cap = 8, n = 0;
  const char** names = (const char**)arena_alloc(cap * sizeof(char*));
  skip_ws(c);
  if (**c == ']') {
    (*c)++;
  } else {
    for (;;) {
      if (n == cap) {
        const char** grown = (const char**)arena_alloc(2 * cap * sizeof(char*));
        memcpy(grown, names, n * sizeof(char*));
        names = grown;
        cap *= 2;
      }
      names[n++] = read_interned(c);
      skip_ws(c);
      if (**c == ',') {
        (*c)++;
        skip_ws(c);
      }
      if (**c == ']') {
        (*c)++;
        break;
      }
    }
  }
  *count = n;
  return names;
}

// Both arrays share one capacity, kept by read_class, and must grow together so that index i names
// the method whose prototype is at i. A repeated name is appended again, not replaced.
void add_method(ClassProto* p, int32_t* cap, const char* name, FunctionProto* fp) {
  if (p->method_count == *cap) {
    const char** names = (const char**)arena_alloc(2 * *cap * sizeof(char*));
    FunctionProto** protos = (FunctionProto**)arena_alloc(2 * *cap * sizeof(FunctionProto*));
    memcpy(names, p->method_names, *cap * sizeof(char*));
    memcpy(protos, p->method_protos, *cap * sizeof(FunctionProto*));
    p->method_names = names;
    p->method_protos = protos;
    *cap *= 2;
  }
  p->method_names[p->method_count] = name;
  p->method_protos[p->method_count] = fp;
  p->method_count++;
}

ClassProto* read_class(const char** c) {
  NestGuard guard(*c);
  ClassProto* p = (ClassProto*)arena_alloc(sizeof(ClassProto));
  p->name = vesk_one_byte_string(0);
  p->parent = nullptr;
  p->method_count = 0;
  int32_t cap = 8;
  p->method_names = (const char**)arena_alloc(cap * sizeof(char*));
  p->method_protos = (FunctionProto**)arena_alloc(cap * sizeof(FunctionProto*));
  read_members(c, [&](const char* member) {
    if (strcmp(member, "name") == 0) {
      p->name = jp_read_str(c);
    } else if (strcmp(member, "parent") == 0) {
      skip_ws(c);
      if (starts_with(*c, "null")) {
        *c += 4;
        p->parent = nullptr;
      } else {
        p->parent = jp_read_str(c);
      }
    } else if (strcmp(member, "methods") == 0) {
      read_members(c, [&](const char* method) {
        const char* name = intern_bytes(method, strlen(method));
        add_method(p, &cap, name, load_fn(c, true));
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  return p;
}

// The object operand of METHOD_CALL, SETUP_TRY and IMPORT.
void read_operand_object(const char** c, Instr* in) {
  InstrCold* cold = in->cold;
  read_members(c, [&](const char* member) {
    if (in->op == METHOD_CALL && strcmp(member, "method") == 0) {
      cold->method = read_interned(c);
    } else if (in->op == METHOD_CALL && strcmp(member, "argc") == 0) {
      in->argc = read_int(c);
    } else if (in->op == SETUP_TRY && strcmp(member, "catch_ip") == 0) {
      in->arg_int = read_int(c);
    } else if (in->op == SETUP_TRY && strcmp(member, "err_var") == 0) {
      cold->err_var = read_interned(c);
    } else if (in->op == IMPORT && strcmp(member, "path") == 0) {
      cold->path = jp_read_str(c);
    } else if (in->op == IMPORT && strcmp(member, "alias") == 0) {
      skip_ws(c);
      if (starts_with(*c, "null")) {
        *c += 4;
        cold->alias = nullptr;
      } else {
        cold->alias = jp_read_str(c);
      }
    } else {
      return false;
    }
    return true;
  });
}

void read_arg(const char** c, Instr* in) {
  skip_ws(c);
  switch (opcode_facts(in->op).operand) {
    case OPERAND_CONST: in->constant = read_constant(c); break;
    case OPERAND_NAME:
    case OPERAND_OPERATOR: in->cold->arg_str = read_interned(c); break;
    case OPERAND_COUNT:
    case OPERAND_LINE:
    case OPERAND_TARGET: in->arg_int = read_int(c); break;
    case OPERAND_METHOD:
    case OPERAND_TRY:
    case OPERAND_IMPORT: read_operand_object(c, in); break;
    case OPERAND_FUNCTION: in->cold->fn_proto = jp_load_fn(c); break;
    case OPERAND_CLASS: in->cold->class_proto = read_class(c); break;
    case OPERAND_NONE: jp_skip_value(c); break;
  }
}

// An instruction and its cold record, both cleared first.
void clear_instr(Instr* in, InstrCold* cold) {
  memset((void*)in, 0, sizeof *in);
  memset((void*)cold, 0, sizeof *cold);
  in->cold = cold;
}

// Clears the members of the cold record's union (InstrCold), its last.
void clear_union(InstrCold* cold) {
  constexpr size_t start = offsetof(InstrCold, nc_hops);
  static_assert(sizeof(InstrCold) - start == sizeof(InstrCold::nc_layout) + 40);
  memset((char*)cold + start, 0, sizeof(InstrCold) - start);
}

void read_instr(const char** c, Instr* in, InstrCold* cold) {
  clear_instr(in, cold);
  KeyBuffer name;
  int32_t arg_op = NOP;
  read_members(c, [&](const char* member) {
    if (strcmp(member, "op") == 0) {
      in->op = (int16_t)lookup_opcode(read_key(c, name));
    } else if (strcmp(member, "arg") == 0) {
      clear_union(cold);
      arg_op = in->op;
      read_arg(c, in);
    } else {
      return false;
    }
    return true;
  });
  // The union holds what the operand gave for the opcode it was read
  // under; an "op" after it, naming another, leaves it nothing.
  if (in->op != arg_op) clear_union(cold);
}

// The second character is read only when the first is not the terminator, so an empty operator
// stays in bounds. "<=" gives OPK_LE and "<" gives OPK_LT, while a lone "=" is OPK_UNKNOWN. For
// UNARY_OP, anything that does not start with '-' is OPK_NOT.
int32_t operator_kind(int32_t op, const char* text) {
  char c1 = text ? text[0] : '\0';
  char c2 = c1 ? text[1] : '\0';
  if (op == UNARY_OP) return c1 == '-' ? OPK_NEG : OPK_NOT;
  switch (c1) {
    case '+': return OPK_ADD;
    case '-': return OPK_SUB;
    case '*': return OPK_MUL;
    case '/': return OPK_DIV;
    case '%': return OPK_MOD;
    case '<': return c2 == '=' ? OPK_LE : OPK_LT;
    case '>': return c2 == '=' ? OPK_GE : OPK_GT;
    case '=': return c2 == '=' ? OPK_EQ : OPK_UNKNOWN;
    case '!': return c2 == '=' ? OPK_NE : OPK_UNKNOWN;
    default: return OPK_UNKNOWN;
  }
}

// Fills the fields decoded once at load: line numbers, name hashes, operators.
void decode(Instr* code, int32_t count) {
  int32_t line = 0;
  for (int32_t i = 0; i < count; i++) {
    Instr* in = &code[i];
    InstrCold* cold = in->cold;
    if (in->op == LINE) line = in->arg_int;
    cold->line = line;
    // A missing name operand reads as the empty name (a string value like
    // every name, since the empty string constant may intern to it) rather
    // than a null pointer.
    const OperandKind operand = opcode_facts(in->op).operand;
    const char* empty = vesk_one_byte_string(0);
    if ((operand == OPERAND_NAME || operand == OPERAND_OPERATOR) && !cold->arg_str) cold->arg_str = empty;
    if (operand == OPERAND_METHOD && !cold->method) cold->method = empty;
    if (cold->arg_str) cold->arg_str = intern(cold->arg_str);
    if (cold->method) cold->method = intern(cold->method);
    if (in->op == SETUP_TRY && cold->err_var) cold->err_var = intern(cold->err_var);
    if (in->constant.tag == T_STRING) in->constant.as.str = intern(in->constant.as.str);
    const char* name = in->op == METHOD_CALL ? cold->method : in->op == SETUP_TRY ? cold->err_var : cold->arg_str;
    cold->hash = name ? str_hash(name) : 0;
    if (in->op == BINARY_OP || in->op == UNARY_OP) in->opk = (int16_t)operator_kind(in->op, cold->arg_str);
    if (in->op == MAKE_DICT && in->arg_int > 0 && in->arg_int <= DICT_TEMPLATE_MAX_PAIRS)
      cold->dict_template = dict_template_new(in->arg_int);
  }
}

// Every code array carries an internal END_CODE instruction at index count.
void end_code(Instr* code, InstrCold* cold, int32_t count) {
  clear_instr(&code[count], &cold[count]);
  code[count].op = OPCODE_COUNT;
  cold[count].line = count > 0 ? cold[count - 1].line : 0;
}

}  // namespace

const char* opcode_name(int32_t op) {
  if (op > END_CODE) op = origin_of(op);
  return op >= 0 && op < OPCODE_COUNT ? OPCODE_FACTS[op].name : "?";
}

namespace {

// The records of a code array (its instructions, or their cold records)
// while it is read, grown outside the arena (which never gives memory
// back), so that the arena holds only the final array.
template <typename Record>
struct ReadBuffer {
  Record* records = nullptr;
  int32_t cap = 0;
  ~ReadBuffer() { free((void*)records); }
  Record* slot(int32_t n) {
    if (n >= cap) {
      if (cap > INT32_MAX / 4) vesk_fatal("Out of memory\n");
      int32_t grown_cap = cap ? 2 * cap : 64;
      Record* grown = (Record*)realloc((void*)records, (size_t)grown_cap * sizeof(Record));
      if (!grown) vesk_fatal("Out of memory\n");
      records = grown;
      cap = grown_cap;
    }
    return &records[n];
  }
};

}  // namespace

namespace {

// Room for n instructions and the end-of-code sentinel, with their cold
// records (see LoadState::transient_code).
void code_arrays(int32_t n, Instr** code, InstrCold** cold) {
  const size_t count = (size_t)n + 1;
  if (!rt().load.transient_code) {
    *code = (Instr*)arena_alloc(count * sizeof(Instr));
    *cold = (InstrCold*)arena_alloc(count * sizeof(InstrCold));
    return;
  }
  *code = (Instr*)malloc(count * sizeof(Instr));
  *cold = (InstrCold*)malloc(count * sizeof(InstrCold));
  if (!*code || !*cold) vesk_fatal("Out of memory\n");
}

}  // namespace

// The cold records are one array, linked from the first instruction on.
void jp_free_code(Instr* code) {
  free((void*)code[0].cold);
  free((void*)code);
}

Instr* jp_load_code(const char** cursor, int32_t* count) {
  NestGuard guard(*cursor);
  require(cursor, '[');
  skip_ws(cursor);
  ReadBuffer<Instr> read;
  ReadBuffer<InstrCold> read_cold;
  int32_t n = 0;
  if (**cursor == ']') {
    (*cursor)++;
  } else {
    for (;;) {
      read_instr(cursor, read.slot(n), read_cold.slot(n));
      n++;
      skip_separator(cursor);
      skip_ws(cursor);
      if (**cursor == ']') {
        (*cursor)++;
        break;
      }
    }
  }
  // Each instruction is linked to its cold record where that now lies.
  Instr* code;
  InstrCold* cold;
  code_arrays(n, &code, &cold);
  if (n) {
    memcpy((void*)code, (const void*)read.records, (size_t)n * sizeof(Instr));
    memcpy((void*)cold, (const void*)read_cold.records, (size_t)n * sizeof(InstrCold));
  }
  for (int32_t i = 0; i < n; i++) code[i].cold = &cold[i];
  decode(code, n);
  end_code(code, cold, n);
  *count = n;
  return code;
}

namespace {

// Gives each distinct name the next slot and returns the existing slot for a repeat. Names are
// compared by pointer, so only interned ones may be added.
struct LayoutBuilder {
  std::vector<const char*> names;
  int32_t add(const char* name) {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == name) return (int32_t)i;
    names.push_back(name);
    return (int32_t)names.size() - 1;
  }
};

constexpr StrLiteral SELF_TEXT("self");
constexpr StrLiteral SUPER_TEXT("super");
const char* const SELF_NAME = SELF_TEXT.text;
const char* const SUPER_NAME = SUPER_TEXT.text;

bool is_super(const char* name) { return name && strcmp(name, SUPER_NAME) == 0; }

// Whether the code can look up "super" by name: a name instruction, a class
// extending it, or a function or class nested in it that can.
bool names_super(const FunctionProto* f) {
  for (int32_t i = 0; i < f->code_count; i++) {
    const Instr& in = f->code[i];
    const InstrCold& cold = *in.cold;
    if ((in.op == LOAD_NAME || in.op == STORE_NAME) && is_super(cold.arg_str)) return true;
    if (in.op == MAKE_FUNCTION && cold.fn_proto && cold.fn_proto->layout->names_super) return true;
    if (in.op == MAKE_CLASS && cold.class_proto) {
      const ClassProto* c = cold.class_proto;
      if (is_super(c->parent)) return true;
      for (int32_t m = 0; m < c->method_count; m++)
        if (c->method_protos[m]->layout->names_super) return true;
    }
  }
  return false;
}

// The activation slots of a function (see ScopeLayout), and each name
// instruction's slot in them.
const ScopeLayout* lay_out(FunctionProto* f, bool method) {
  LayoutBuilder b;
  ScopeLayout* l = (ScopeLayout*)arena_alloc(sizeof(ScopeLayout));
  l->names_super = names_super(f);
  l->param_slots = (int32_t*)arena_alloc((size_t)(f->param_count + 1) * sizeof(int32_t));
  for (int32_t i = 0; i < f->param_count; i++) l->param_slots[i] = b.add(f->params[i]);
  l->bound_by_call = (int32_t)b.names.size() == f->param_count ? f->param_count : 0;
  l->self_slot = method ? b.add(intern(SELF_NAME)) : -1;
  l->bound_by_method = method && l->self_slot == l->bound_by_call && l->bound_by_call == f->param_count
                           ? l->bound_by_call + 1
                           : l->bound_by_call;
  l->super_slot = method && l->names_super ? b.add(intern(SUPER_NAME)) : -1;
  for (int32_t i = 0; i < f->code_count; i++) {
    const Instr& in = f->code[i];
    if (in.op == DEFINE_NAME) b.add(in.cold->arg_str);
    else if (in.op == SETUP_TRY && in.cold->err_var) b.add(in.cold->err_var);
  }
  l->count = (int32_t)b.names.size();
  l->names = (const char**)arena_alloc((size_t)(l->count + 1) * sizeof(char*));
  l->hashes = (uint32_t*)arena_alloc((size_t)(l->count + 1) * sizeof(uint32_t));
  for (int32_t i = 0; i < l->count; i++) {
    l->names[i] = b.names[(size_t)i];
    l->hashes[i] = str_hash(l->names[i]);
  }
  for (int32_t i = 0; i < f->code_count; i++) {
    Instr& in = f->code[i];
    const char* name = nullptr;
    if (in.op == LOAD_NAME || in.op == STORE_NAME || in.op == DEFINE_NAME) name = in.cold->arg_str;
    else if (in.op == SETUP_TRY) name = in.cold->err_var;
    if (name) in.local = 1 + layout_slot(l, name, in.cold->hash);  // decode() hashed the name
  }
  return l;
}

FunctionProto* load_fn(const char** cursor, bool method) {
  NestGuard guard(*cursor);
  FunctionProto* f = (FunctionProto*)arena_alloc(sizeof(FunctionProto));
  memset(f, 0, sizeof *f);
  f->name = vesk_one_byte_string(0);
  f->params = (const char**)arena_alloc(8 * sizeof(char*));
  f->source = rt().load.source;
  read_members(cursor, [&](const char* member) {
    if (strcmp(member, "name") == 0) {
      f->name = jp_read_str(cursor);
    } else if (strcmp(member, "params") == 0) {
      f->params = read_params(cursor, &f->param_count);
    } else if (strcmp(member, "code") == 0) {
      if (f->code && rt().load.transient_code) jp_free_code(f->code);  // a member given twice
      f->code = jp_load_code(cursor, &f->code_count);
    } else {
      return false;
    }
    return true;
  });
  if (!f->code) {
    InstrCold* cold;
    code_arrays(0, &f->code, &cold);
    end_code(f->code, cold, 0);
  }
  f->layout = lay_out(f, method);
  if (g_function_hook) g_function_hook(f);
  return f;
}

}  // namespace

// Loads a function that is not a method, so its layout has no self or super slot.
FunctionProto* jp_load_fn(const char** cursor) { return load_fn(cursor, false); }

// Strings of any length: the first pass finds the closing quote, so the
// decoded text (never longer than the raw one) goes straight into the arena.
char* jp_read_str(const char** cursor) {
  skip_ws(cursor);
  if (**cursor != '"') expected('"', *cursor);
  const char* start = ++(*cursor);
  const char* p = start;
  while (*p != '"') {
    if (*p == '\0') expected('"', p);
    if (*p == '\\') {
      p++;
      if (*p == '\0') expected('"', p);
    }
    p++;
  }
  size_t raw = (size_t)(p - start);
  char* out = str_alloc(raw);
  char* o = out;
  for (const char* s = start; s < p; s++) {
    if (*s == '\\') {
      s++;
      *o++ = *s == 'n' ? '\n' : *s == 'r' ? '\r' : *s == 't' ? '\t' : *s;
    } else {
      *o++ = *s;
    }
  }
  str_shorten(out, (size_t)(o - out));
  *cursor = p + 1;
  return out;
}

// Steps over one value of any kind, recursing for nested ones under the NestGuard limit.
void jp_skip_value(const char** cursor) {
  NestGuard guard(*cursor);
  skip_ws(cursor);
  const char* c = *cursor;
  if (*c == '"') {
    // Called to move the cursor; the decoded copy is dropped but still takes arena space.
    jp_read_str(cursor);
  } else if (*c == '{' || *c == '[') {
    char close = *c == '{' ? '}' : ']';
    (*cursor)++;
    skip_ws(cursor);
    if (**cursor == close) {
      (*cursor)++;
      return;
    }
    for (;;) {
      // The closing bracket tells the two containers apart: object elements have a name and colon
      // before the value, list elements do not.
      if (close == '}') {
        jp_read_str(cursor);
        require(cursor, ':');
      }
      jp_skip_value(cursor);
      skip_ws(cursor);
      // The comma is optional and may trail, so [1 2] and [1,] are both skipped whole.
      if (**cursor == ',') {
        (*cursor)++;
        skip_ws(cursor);
      }
      if (**cursor == close) {
        (*cursor)++;
        return;
      }
    }
  } else if (starts_with(c, "null") || starts_with(c, "true")) {
    *cursor += 4;
  } else if (starts_with(c, "false")) {
    *cursor += 5;
  } else {
    char* end;
    strtod(c, &end);
    // A character that starts no value would otherwise never be consumed.
    if (end == c) vesk_fatal("JSON parse error: unexpected '%c' near: %.20s\n", *c, c);
    *cursor = end;
  }
}
