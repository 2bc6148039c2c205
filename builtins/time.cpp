// Clock builtins: time_now, time_ms, time_sleep.
#include <ctime>

#include "builtins/builtins.h"
#include "runtime/error.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {
// Longer sleeps are cut to this (about 317 years), which keeps the
// conversion to whole seconds defined.
constexpr double MAX_SLEEP_SECONDS = 1e10;
}

VESK_BUILTIN(bi_time_now) { return vnum((double)time(nullptr)); }

VESK_BUILTIN(bi_time_ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return vnum((double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1000000.0);
}

// An interrupted sleep is not resumed; a negative or NaN duration returns at once.
VESK_BUILTIN(bi_time_sleep) {
  if (argc != 1 || args[0].tag != T_NUMBER) {
    vesk_error("sleep(seconds)");
    return vnull();
  }
  double x = args[0].as.num;
  if (!(x > 0)) return vnull();
  if (x > MAX_SLEEP_SECONDS) x = MAX_SLEEP_SECONDS;
  timespec ts{};
  ts.tv_sec = (time_t)x;
  ts.tv_nsec = (long)((x - (double)ts.tv_sec) * 1e9);
  nanosleep(&ts, nullptr);
  return vnull();
}
