#include "vm/fuse_counts.h"

#ifdef VESK_FUSE_COUNTS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bytecode/instr.h"
#include "vm/fused_forms.h"

namespace {

struct Counts {
  uint64_t produced, ran, fell;
};
Counts g_counts[INTERNAL_OPCODE_COUNT];

Counts* counts_of(int32_t op) {
  return op >= OPCODE_COUNT && op < ALL_OPCODE_COUNT ? &g_counts[op - OPCODE_COUNT] : nullptr;
}

// At exit, when VESK_FUSE_COUNTS names a folder: a file of its own per
// process there, a line per fused form (every internal instruction but
// END_CODE): its name, whether it has a fallback (1) or not (0), how many
// were produced, ran and fell back.
void write_counts() {
  const char* dir = getenv("VESK_FUSE_COUNTS");
  if (!dir || !*dir) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/counts.%ld", dir, (long)getpid());
  FILE* out = fopen(path, "w");
  if (!out) return;
  for (int32_t i = INTERNAL_END_CODE + 1; i < INTERNAL_OPCODE_COUNT; i++) {
    const Counts& c = g_counts[i];
    fprintf(out, "%s %d %llu %llu %llu\n", fused_form_name(OPCODE_COUNT + i),
            (int)is_superinstruction(OPCODE_COUNT + i), (unsigned long long)c.produced, (unsigned long long)c.ran,
            (unsigned long long)c.fell);
  }
  fclose(out);
}

[[maybe_unused]] const int g_registered = atexit(write_counts);

}  // namespace

void fuse_count_produced(int32_t op) {
  if (Counts* c = counts_of(op)) c->produced++;
}

void fuse_count_ran(int32_t op) {
  if (Counts* c = counts_of(op)) c->ran++;
}

// A superinstruction that fell back to a shorter one may fall back again
// from there, down the list's chain of fallbacks; it counts once.
void fuse_count_fell(int32_t op, int32_t to) {
  int32_t hop = fallback_of(op);
  while (hop != to && fallback_of(hop) != hop) hop = fallback_of(hop);
  if (hop != to || !counts_of(op)) {
    fprintf(stderr, "opcode %d fell back to opcode %d, which the list does not give it\n", (int)op, (int)to);
    abort();
  }
  if (fallback_of(op) == to) counts_of(op)->fell++;
}
#endif
