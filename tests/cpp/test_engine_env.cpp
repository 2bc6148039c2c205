// The tests run on the main thread with one engine current, made before
// any test and kept to the end of the process.
#include "vm/engine.h"

namespace {

struct TestEngine {
  Engine engine;
  EngineScope current{&engine};
};

[[maybe_unused]] TestEngine* const g_test_engine = new TestEngine();

}  // namespace
