// Feeds files to a fuzz target's entry point without libFuzzer, so that the
// seed corpus and every saved crash input run in any build. Arguments are
// files or folders (their files, in name order); a missing folder counts as
// empty.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(const char* arg) {
  std::vector<fs::path> files;
  fs::path p(arg);
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(p))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
  } else if (fs::exists(p, ec)) {
    files.push_back(p);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    for (const fs::path& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fprintf(stderr, "%s\n", file.c_str());
      LLVMFuzzerTestOneInput((const uint8_t*)data.data(), data.size());
      count++;
    }
  }
  fprintf(stderr, "replayed %zu inputs\n", count);
  return count > 0 ? 0 : 1;
}
