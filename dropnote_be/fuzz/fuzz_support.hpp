// Shared by the fuzz targets: a decoded message must survive being encoded and decoded again.
#pragma once

#include <cstdlib>

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) std::abort(); \
  } while (0)
