#include "runtime/text.h"

namespace {

struct OneByteStrings {
  char text[256][2];
  constexpr OneByteStrings() : text() {
    for (int i = 0; i < 256; i++) {
      text[i][0] = (char)i;
      text[i][1] = '\0';
    }
  }
};
constexpr OneByteStrings ONE_BYTE;

}  // namespace

const char* vesk_one_byte_string(unsigned char c) { return ONE_BYTE.text[c]; }
