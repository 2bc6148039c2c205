#include "vm/finally.h"

#include <cstring>
#include <utility>

#include "vm/engine.h"

namespace {

constexpr char FINALLY_PREFIX[] = "$finally";

bool same_bits(const Value& a, const Value& b) { return a.tag == b.tag && a.as.bits == b.as.bits; }

}  // namespace

bool vm_is_finally_handler(const char* err_var) {
  return err_var && strncmp(err_var, FINALLY_PREFIX, sizeof FINALLY_PREFIX - 1) == 0;
}

void vm_finally_forget(Engine& E, int32_t depth, int32_t level) {
  std::vector<PendingThrow>& pending = E.finally.pending;
  while (!pending.empty()) {
    const PendingThrow& p = pending.back();
    if (p.depth < depth || (p.depth == depth && p.level <= level)) break;
    pending.pop_back();
  }
}

void vm_finally_take(Engine& E, int32_t depth, int32_t level, Value value, int32_t line) {
  E.finally.pending.push_back({depth, level, value, line, std::move(E.sites)});
  E.sites.clear();
}

int32_t vm_finally_resume(Engine& E, int32_t depth, Value value) {
  std::vector<PendingThrow>& pending = E.finally.pending;
  if (pending.empty()) return 0;
  vm_finally_forget(E, depth, INT32_MAX);
  if (pending.empty()) return 0;
  PendingThrow& p = pending.back();
  if (p.depth != depth || !same_bits(p.value, value)) return 0;
  E.sites = std::move(p.sites);
  int32_t line = p.line;
  pending.pop_back();
  return line;
}

void vm_finally_reset(Engine& E) {
  E.finally.pending.clear();
  E.finally.resumed_line = 0;
}
