// The system clock for the expiry of release statements.
#include <windows.h>

#include "package/release_check.h"

int64_t SystemUtcSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // 100-nanosecond ticks since 1601-01-01; 11644473600 seconds lie between 1601 and 1970.
  return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}
