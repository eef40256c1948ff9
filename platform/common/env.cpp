/*
 * Each reader calls getenv on every call, so later changes to the environment are seen. An empty
 * value behaves as unset.
 */
#include "common/env.h"

#include <cstdlib>
#include <cstring>

namespace qz::env {

bool noRealHid() {
  const char* v = getenv(kNoRealHid);
  return v && strcmp(v, "1") == 0;
}

const char* virtualHidDir() {
  const char* v = getenv(kVirtualHidDir);
  return v && *v ? v : nullptr;
}

const char* driverDir() {
  const char* v = getenv(kDriverDir);
  return v && *v ? v : kDefaultDriverDir;
}

}  // namespace qz::env
