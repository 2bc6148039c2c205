// Requests from outside the program (an interrupt, a passed deadline): they
// reach the interpreter at its next safepoint, where the host's poll decides
// whether the run goes on.
#pragma once

// Safe from a signal handler and from another thread.
void poll_request();
// Set by the host. Returns false after ending the run with vesk_stop.
extern bool (*g_poll_hook)();
// Runs the host's poll if a request came in; false when the run must end.
// Builtins that wait (sleep, input) call it when their wait is cut short.
bool poll_now();
