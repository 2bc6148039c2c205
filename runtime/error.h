// The thrown state and the two kinds of failure: catchable runtime errors
// and fatal conditions that end the run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/value.h"

constexpr int EXC_MSG_SIZE = 4096;

// The throw in progress. vesk_error and the throws built on it set thrown,
// value and message; whoever takes the throw (a handler, a run's entry
// point) clears thrown. message holds the text of the last error raised.
// value is marked by every collection, thrown or not, until a later throw
// or the end of a run replaces it.
struct ThrowState {
  uint8_t thrown;
  // The throw must end the run: no handler takes it (the host asked the
  // run to stop). Cleared with the frame stacks (vm_reset).
  bool stop_run;
  uint8_t stop;  // StopKind, when the engine itself stopped the run; reset by the entry points
  Value value;
  char message[EXC_MSG_SIZE];
};

// Raises "Out of memory" without allocating, and asks for a collection so
// that the loop's next safepoint takes the throw even where the failed
// allocation's caller does not look. Under a memory cap (g_gc.cap) it is a
// stop (STOP_MEMORY) that no handler takes.
void vesk_out_of_memory();
// True for the value vesk_out_of_memory throws (not a program's own string).
bool vesk_is_out_of_memory(Value v);

// Formats the message (cut to 4095 bytes) and throws a copy of it, which a
// later error does not overwrite.
void vesk_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Why a run is being ended from outside the program (with rt().exc.stop_run).
enum StopKind : uint8_t {
  STOP_NONE = 0,
  STOP_INTERRUPT,     // the host's poll raised (Ctrl-C, or a host function raised a non-error)
  STOP_TIMEOUT,       // the wall-time limit passed
  STOP_INSTRUCTIONS,  // the instruction budget ran out
  STOP_MEMORY,        // the heap stayed above its limit after a collection
  STOP_CANCELLED,     // the host interrupted the run from another thread
};

// Throws the message as an error that no handler catches (rt().exc.stop_run).
void vesk_stop(StopKind kind, const char* message);

// Fatal conditions: a malformed document (JSON syntax, an unknown opcode),
// an undefined variable, a full try stack, memory the machine cannot give,
// and the program's own exit. Every one ends in the fatal handler, which
// never returns. The default handler ends the process: for FATAL_ERROR it
// flushes standard output, writes the message and a line end to standard
// error and exits with the status (1); for FATAL_EXIT it exits with the
// program's status.
//
// A host that must survive installs vesk_fatal_throw (or a handler of its
// own that ends by throwing a VeskFatal): the run's entry point
// (vm_run_json, module/driver.h) catches it, leaves the engine ready for
// the next run and reports the condition. A handler may run at any point
// of a run, so it must not call back into the engine.
enum FatalKind : int32_t {
  FATAL_ERROR,  // message set, status 1
  FATAL_EXIT,   // the program asked to end with status; message empty
};

struct VeskFatal {
  FatalKind kind;
  int status;
  // Formatted, without its trailing line end; it may hold NUL bytes (a
  // document's text quoted), so length counts it.
  size_t length;
  char message[EXC_MSG_SIZE];
};

typedef void (*FatalHandler)(const VeskFatal& fatal);

// Installs handler (null restores the default); returns the previous one.
FatalHandler vesk_set_fatal_handler(FatalHandler handler);
// The handler that throws the condition as a VeskFatal.
[[noreturn]] void vesk_fatal_throw(const VeskFatal& fatal);

// Formats a FATAL_ERROR (cut to 4095 bytes) and hands it to the handler.
[[noreturn]] void vesk_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hands a FATAL_EXIT with the status to the handler.
[[noreturn]] void vesk_exit(int status);
