// Requests from outside the program (an interrupt, a passed deadline): they
// reach the interpreter at its next safepoint, where the host's poll decides
// whether the run goes on.
#pragma once
#include <atomic>

struct RuntimeState;

struct PollState {
  // Set by poll_request, from anywhere; cleared when poll_now takes it.
  std::atomic<bool> requested{false};
  // Set by the host: run where a request came in. Returns false after
  // ending the run with vesk_stop.
  bool (*hook)() = nullptr;
  // Set by the host: called before a builtin waits (a sleep, input, a
  // child process).
  void (*before_wait)() = nullptr;
};

// Asks the engine's running program to poll. Safe from a signal handler and
// from another thread, as long as the engine lives.
void poll_request(RuntimeState& engine);
// The same for the current engine.
void poll_request();
// Runs the host's poll if a request came in; false when the run must end.
// Builtins that wait (sleep, input) call it when their wait is cut short.
bool poll_now();
// Tells the host that a builtin is about to wait.
void poll_before_wait();
