// Microbenchmarks of the engine's primitives, without Python in the way:
// cmake -S . -B build-bench -DVESK_BENCH=ON && cmake --build build-bench && build-bench/vesk_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bytecode/loader.h"
#include "module/driver.h"
#include "runtime/dict.h"
#include "runtime/display.h"
#include "runtime/gc.h"
#include "runtime/list.h"
#include "runtime/text.h"
#include "vm/engine.h"

namespace {

// Permanent string values: the caller holds a PermanentScope.
std::vector<const char*> make_keys(int n) {
  std::vector<const char*> keys;
  // The std::string is a temporary that dies with the statement, so its bytes must be copied
  // before the pointer is kept. n = 3 gives key0, key1 and key2.
  for (int i = 0; i < n; i++) keys.push_back(str_dup(("key" + std::to_string(i)).c_str()));
  return keys;
}

void BM_DictSetGet(benchmark::State& state) {
  PermanentScope permanent;
  std::vector<const char*> keys = make_keys((int)state.range(0));
  for (auto _ : state) {
    // A new dict each round keeps growth from empty inside the measured time; with a reused one,
    // the sets after the first round would only overwrite.
    Dict* d = dict_new();
    for (const char* k : keys) dict_set(d, k, vnum(1));
    for (const char* k : keys) benchmark::DoNotOptimize(dict_get(d, k));
  }
  // An item is one key, set and read back: 1000 keys report 1000 items for 2000 dict calls.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictSetGet)->Arg(8)->Arg(1000);

void BM_ListAppend(benchmark::State& state) {
  PermanentScope permanent;
  List* l = list_new();
  for (auto _ : state) {
    l->count = 0;  // appends into capacity already grown
    for (int i = 0; i < 1000; i++) list_append(l, vnum(i));
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListAppend);

void BM_DisplayList(benchmark::State& state) {
  PermanentScope permanent;
  List* l = list_new();
  for (int i = 0; i < 50; i++) list_append(l, vnum(i * 1.5));
  char buf[4096];
  for (auto _ : state) benchmark::DoNotOptimize(vesk_display(buf, sizeof buf, vlist(l)));
}
BENCHMARK(BM_DisplayList);

// A document computing fib(n) recursively: the call path end to end.
std::string fib_document(int n) {
  // Jump targets count the function's instructions from 0: JUMP_IF_FALSE with 6 skips the
  // LOAD_NAME and RETURN at 4 and 5, which hand back n when n < 2, and lands on the first
  // LOAD_NAME of fib. The C++ n is spliced in only as the constant of the outer call, whose result
  // the last POP drops.
  return R"([{"op":"MAKE_FUNCTION","arg":{"name":"fib","params":["n"],"code":[
    {"op":"LOAD_NAME","arg":"n"},{"op":"LOAD_CONST","arg":{"k":"n","v":2}},{"op":"BINARY_OP","arg":"<"},
    {"op":"JUMP_IF_FALSE","arg":6},{"op":"LOAD_NAME","arg":"n"},{"op":"RETURN"},
    {"op":"LOAD_NAME","arg":"fib"},{"op":"LOAD_NAME","arg":"n"},{"op":"LOAD_CONST","arg":{"k":"n","v":1}},
    {"op":"BINARY_OP","arg":"-"},{"op":"CALL","arg":1},
    {"op":"LOAD_NAME","arg":"fib"},{"op":"LOAD_NAME","arg":"n"},{"op":"LOAD_CONST","arg":{"k":"n","v":2}},
    {"op":"BINARY_OP","arg":"-"},{"op":"CALL","arg":1},{"op":"BINARY_OP","arg":"+"},{"op":"RETURN"}]}},
    {"op":"DEFINE_NAME","arg":"fib"},
    {"op":"LOAD_NAME","arg":"fib"},{"op":"LOAD_CONST","arg":{"k":"n","v":)" +
         std::to_string(n) + R"(}},{"op":"CALL","arg":1},{"op":"POP"}])";
}

void BM_RunFib(benchmark::State& state) {
  std::string doc = fib_document((int)state.range(0));
  // For n = 20, one round makes 21891 calls of fib, counting the outer one.
  for (auto _ : state) benchmark::DoNotOptimize(vm_run_json(doc.c_str(), ".", 0));
}
BENCHMARK(BM_RunFib)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_LoadDocument(benchmark::State& state) {
  std::string doc = fib_document(1);
  PermanentScope permanent;
  for (auto _ : state) {
    // The loader gets the address of cursor and can move it, so each round sets it back to the
    // start of the text.
    const char* cursor = doc.c_str();
    int32_t count;
    benchmark::DoNotOptimize(jp_load_code(&cursor, &count));
  }
}
BENCHMARK(BM_LoadDocument);

}  // namespace

// The benchmarks run on the main thread with one engine current.
[[maybe_unused]] const bool g_engine_entered = (t_runtime = new Engine(), true);

BENCHMARK_MAIN();
