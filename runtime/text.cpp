#include "runtime/text.h"

StrlenCacheEntry g_strlen_cache[256];
