#include "runtime/work.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/gc.h"

namespace {

// Bytes appended between two charges of work.
constexpr size_t CHARGE_STEP = (size_t)16 << 10;

// Once the run must end, every later charge fails too (until a handler
// takes the throw), so loops nested in loops all stop.
bool must_end() {
  rt().work.pending = WORK_SLICE;
  return false;
}

}  // namespace

bool work_check() {
  RuntimeState& r = rt();
  if (r.exc.thrown) return must_end();
  uint32_t done = r.work.pending;
  r.work.pending = 0;
  RunContext* ctx = r.work.ctx;
  if (ctx && ctx->counting) {
    ctx->budget -= done / WORK_PER_INSTRUCTION;
    if (ctx->budget < 0) {
      vesk_stop(STOP_INSTRUCTIONS, "Instruction limit exceeded");
      return must_end();
    }
  }
  if (!poll_now() || r.exc.thrown) return must_end();
  return true;
}

bool TextBuilder::append(const char* text, size_t len) {
  if (!ok_) return false;
  size_t need = text_.size() + len;
  try {
    if (need > text_.capacity()) {
      // Checked before the block is asked for: the text and the heap copy
      // it becomes must both fit under the cap.
      size_t grown = std::max(need, 2 * text_.capacity());
      gc_check_room(grown + need);
      text_.reserve(grown);
    }
    text_.append(text, len);
  } catch (const std::bad_alloc&) {
    vesk_out_of_memory();
    ok_ = false;
    return false;
  }
  if (text_.size() - charged_ >= CHARGE_STEP) {
    uint32_t units = (uint32_t)((text_.size() - charged_) / WORK_BYTES);
    charged_ = text_.size();
    if (!work_charge(units)) ok_ = false;
  }
  return ok_;
}

bool TextBuilder::append(const char* text) { return append(text, strlen(text)); }

Value TextBuilder::finish() {
  if (!ok_ || rt().exc.thrown) return vnull();
  char* out = str_try_copy_bytes(text_.data(), text_.size());
  return out ? vstr(out) : vnull();
}
