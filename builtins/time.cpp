// Clock builtins: time_now, time_ms, time_sleep.
#include <ctime>

#include "builtins/builtins.h"
#include "runtime/error.h"
#include "runtime/poll.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {
// Longer sleeps are cut to this (about 317 years), which keeps the
// conversion to whole seconds defined.
constexpr double MAX_SLEEP_SECONDS = 1e10;
constexpr double SLEEP_SLICE_SECONDS = 0.005;
}  // namespace

VESK_BUILTIN(bi_time_now) { return vnum((double)time(nullptr)); }

VESK_BUILTIN(bi_time_ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return vnum((double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1000000.0);
}

// Sleeps in slices, so that a request from the host (a deadline) is seen
// while sleeping. A sleep cut short by a signal is not resumed; a negative
// or NaN duration returns at once.
VESK_BUILTIN(bi_time_sleep) {
  if (argc != 1 || args[0].tag != T_NUMBER) {
    vesk_error("sleep(seconds)");
    return vnull();
  }
  double x = args[0].as.num;
  if (!(x > 0)) return vnull();
  if (x > MAX_SLEEP_SECONDS) x = MAX_SLEEP_SECONDS;
  poll_before_wait();
  while (x > 0) {
    double piece = x < SLEEP_SLICE_SECONDS ? x : SLEEP_SLICE_SECONDS;
    timespec ts{};
    ts.tv_sec = (time_t)piece;
    ts.tv_nsec = (long)((piece - (double)ts.tv_sec) * 1e9);
    int interrupted = nanosleep(&ts, nullptr) != 0;
    if (!poll_now() || interrupted) break;
    x -= piece;
  }
  return vnull();
}
