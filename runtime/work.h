// The limits of a run as long builtins meet them. A builtin whose work
// grows with its input (a join, a repeat, a range, a JSON text, a read)
// charges that work in its loop: every slice of it polls the requests from
// outside (the deadline, Ctrl-C), which may end the run, and is charged to
// the instruction budget. A text it builds outside the heap is checked
// against the room left under the memory cap as it grows, so the limit
// stops it before the machine's memory is spent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/object.h"
#include "runtime/state.h"

// Units of work between two checks; one unit is an element handled or
// WORK_BYTES bytes copied, and a slice costs the budget one instruction
// per WORK_PER_INSTRUCTION units.
constexpr uint32_t WORK_SLICE = 1u << 14;
constexpr uint32_t WORK_PER_INSTRUCTION = 4;
constexpr size_t WORK_BYTES = 64;

// The slow path of work_charge: charges the pending work, polls. False,
// with the run's end thrown, when it must stop.
bool work_check();

// Charges units of work; false when the run must end (the throw is set).
inline bool work_charge(uint32_t units) {
  RuntimeState& r = rt();
  r.work.pending += units;
  if (r.work.pending < WORK_SLICE && !r.poll.requested.load(std::memory_order_relaxed)) return true;
  return work_check();
}

// Makes ctx the program whose budget work is charged to, for its scope.
struct WorkScope {
  RunContext* previous;
  explicit WorkScope(RunContext* ctx) : previous(rt().work.ctx) { rt().work.ctx = ctx; }
  ~WorkScope() { rt().work.ctx = previous; }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
};

// A text built outside the heap before it is copied in (a join, a format,
// a JSON text, a file read). Each growth is checked against the room under
// the memory cap before it is asked for, and the bytes appended are
// charged as work; a machine that refuses the growth raises "Out of
// memory". Every append returns false, and the builder stays failed, once
// the run must end.
class TextBuilder {
 public:
  bool append(const char* text, size_t len);
  bool append(const char* text);
  bool append(char c) { return append(&c, 1); }
  bool ok() const { return ok_; }
  std::string& text() { return text_; }
  // The text as a new heap string; null when it failed or cannot be had.
  Value finish();

 private:
  std::string text_;
  size_t charged_ = 0;  // size when its work was last charged
  bool ok_ = true;
};
