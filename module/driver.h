// One run of a bytecode document.
#pragma once

// Returns 1 when the run ended with an uncaught throw (left in g_exc_val), else 0.
int vm_run_json(const char* text, const char* base_dir, int trace);
