// Time of the configuration merge against the number of kept keys and force paths: n keys in
// the installed file and in the template, each key an object whose one member is forced by
// its own path (n paths). The time must grow about linearly with n. Prints one line per n:
// the median of five merges in milliseconds and the time per key.
// Usage: merge_bench [largest n, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/json_path.h"

namespace {

double MedianMergeMilliseconds(int n) {
  JsonObject current, fresh;
  std::vector<JsonPath> paths;
  for (int i = 0; i < n; ++i) {
    const std::wstring key = L"Setting" + std::to_wstring(i);
    current[key] = JsonObject{{L"Value", i}, {L"Kept", L"installed"}};
    fresh[key] = JsonObject{{L"Value", -i}, {L"Kept", L"template"}};
    paths.push_back({L"setting" + std::to_wstring(i), L"value"});  // matched without case
  }
  const JsonValue currentDoc(std::move(current)), freshDoc(std::move(fresh));
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const JsonValue merged = MergeConfig(currentDoc, freshDoc, paths);
    const auto stop = std::chrono::steady_clock::now();
    // The result is checked, so that the merge is neither skipped nor wrong.
    const JsonObject& object = merged.AsObject();
    if (object.size() != static_cast<size_t>(n) ||
        object.at(L"Setting0").AsObject().at(L"Kept").AsString() != L"installed" ||
        object.at(L"Setting1").AsObject().at(L"Value").AsNumber() != -1) {
      std::fprintf(stderr, "merge_bench: wrong result for n = %d\n", n);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::printf("%10s %14s %16s\n", "keys=paths", "merge (ms)", "per key (us)");
  for (int n = largest / 16; n <= largest; n *= 2) {
    if (n <= 0) continue;
    const double ms = MedianMergeMilliseconds(n);
    std::printf("%10d %14.1f %16.2f\n", n, ms, ms * 1000.0 / n);
  }
  return 0;
}
