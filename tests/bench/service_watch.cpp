// Measures a service's downtime: polls its state every 10 ms (often enough to tell the
// downtime's parts apart, seldom enough not to slow the update it watches) and, once it has left
// RUNNING and is RUNNING again, prints "downtime SECONDS" and ends. Prints "watching" as soon as it
// has seen the service running, so that the caller can start what stops it, and then one line
// for each state it sees first ("state 3" for STOP_PENDING, ...), at once, so that the caller can
// time the downtime's parts by the lines' arrival. Usage: bench_service_watch NAME
#include <windows.h>

#include <cstdio>

namespace {

// The service's current state, or 0 when it cannot be queried.
DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof(status), &needed)) {
    return 0;
  }
  return status.dwCurrentState;
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_service_watch NAME\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_QUERY_STATUS) : nullptr;
  if (!service) {
    std::fprintf(stderr, "cannot open the service: %lu\n", GetLastError());
    return 1;
  }
  LARGE_INTEGER frequency, left = {}, now;
  QueryPerformanceFrequency(&frequency);
  bool watching = false, down = false;
  DWORD last = 0;
  for (int polls = 0; polls < 600 * 100; ++polls, Sleep(10)) {  // ten minutes at most
    const DWORD state = StateOf(service);
    QueryPerformanceCounter(&now);
    if (watching && state != last) {
      std::printf("state %lu\n", state);
      std::fflush(stdout);
    }
    last = state;
    if (!watching) {
      if (state != SERVICE_RUNNING) continue;
      watching = true;
      std::printf("watching\n");
      std::fflush(stdout);
    } else if (!down && state != SERVICE_RUNNING) {
      down = true;
      left = now;
    } else if (down && state == SERVICE_RUNNING) {
      std::printf("downtime %.4f\n", Seconds(left, now, frequency));
      return 0;
    }
  }
  std::fprintf(stderr, "the service did not come back within ten minutes\n");
  return 1;
}
