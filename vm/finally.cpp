/*
 * Keeps a stack of throws that finally handlers took, so that a rethrow gets back its sites and
 * line. Catching prunes the stack before pushing, and resuming prunes it before comparing, so only
 * the top entry ever needs a look. Handlers are recognised by their variable's prefix alone.
 */
#include "vm/finally.h"

#include <cstring>
#include <utility>

#include "vm/engine.h"
#include "vm/frame.h"

namespace {

constexpr char FINALLY_PREFIX[] = "$finally";
constexpr char INTERRUPT_PREFIX[] = "$interrupt";

template <size_t N>
bool has_prefix(const char* name, const char (&prefix)[N]) {
  // N counts the literal's terminating null, so N - 1 compares the prefix only and "$finally2"
  // matches.
  return name && strncmp(name, prefix, N - 1) == 0;
}

bool same_bits(const Value& a, const Value& b) { return a.tag == b.tag && a.as.bits == b.as.bits; }

}  // namespace

bool vm_finally_named(const char* err_var) { return has_prefix(err_var, FINALLY_PREFIX); }

bool vm_take_stop(Engine& E, Frame* f) {
  // Levels count from 1, so level 2 is tries[try_base + 1], and 0 means no interrupt handler was
  // found; the host is then not asked.
  int32_t level = f->try_count;
  while (level > 0 && !has_prefix(E.vm.tries[f->try_base + level - 1].err_var, INTERRUPT_PREFIX)) level--;
  if (level == 0 || !E.host.take_interrupt || !E.host.take_interrupt()) return false;
  f->try_count = level;
  E.vm.try_top = f->try_base + level;
  E.exc.stop = STOP_NONE;
  E.exc.stop_run = false;
  return true;
}

void vm_finally_forget(Engine& E, int32_t depth, int32_t level) {
  std::vector<PendingThrow>& pending = E.finally.pending;
  while (!pending.empty()) {
    const PendingThrow& p = pending.back();
    if (p.depth < depth || (p.depth == depth && p.level <= level)) break;
    pending.pop_back();
  }
}

void vm_finally_caught(Engine& E, const char* err_var, int32_t level, int32_t line) {
  int32_t depth = E.vm.frame_count;
  vm_finally_forget(E, depth, level);
  if (!vm_is_finally_handler(err_var)) return;
  E.finally.pending.push_back({depth, level, E.exc.value, line, std::move(E.sites)});
  // A moved-from vector has unspecified contents, hence the explicit clear.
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
  // Copied out first, since pop_back destroys the entry p refers to.
  int32_t line = p.line;
  pending.pop_back();
  return line;
}

void vm_finally_reset(Engine& E) {
  E.finally.pending.clear();
  E.finally.resumed_line = 0;
}
