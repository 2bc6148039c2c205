// Counts of what became of each internal instruction, in a build made with
// VESK_FUSE_COUNTS: how many the compaction made, how many ran on their own
// handler and how many of those took their fallback. A check over the test
// programs reads them to find fused forms that nothing reaches both ways.
#pragma once
#include <cstdint>

#ifdef VESK_FUSE_COUNTS
void fuse_count_produced(int32_t op);
void fuse_count_ran(int32_t op);
// Aborts when to is not on the chain of fallbacks the opcode list gives op:
// the loop's own fallbacks are checked against the list wherever they are
// taken.
void fuse_count_fell(int32_t op, int32_t to);
#define FUSE_COUNT_PRODUCED(op) fuse_count_produced(op)
#define FUSE_COUNT_RAN(op) fuse_count_ran(op)
#define FUSE_COUNT_FELL(op, to) fuse_count_fell(op, to)
#else
#define FUSE_COUNT_PRODUCED(op) ((void)0)
#define FUSE_COUNT_RAN(op) ((void)0)
#define FUSE_COUNT_FELL(op, to) ((void)0)
#endif
