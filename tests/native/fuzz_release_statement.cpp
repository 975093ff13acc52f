// libFuzzer target for ParseReleaseStatement, which reads the release statement from the update
// hosts. There is one canonical form: input that parses must be exactly what
// EncodeReleaseStatement writes for what was read, the signed text must be its start, and what
// it says must hold to the form's rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "package/release_statement.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "fuzz_release_statement: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const std::optional<ReleaseStatement> parsed = ParseReleaseStatement(input);
  if (!parsed) return 0;
  if (size > kMaxStatementBytes) Finding("a statement above the size limit parsed");
  if (EncodeReleaseStatement(*parsed) != input) Finding("parsed input is not the one encoding");
  const std::string signedText = SignedStatementText(*parsed);
  if (signedText.size() >= size ||
      std::string(input.begin(), input.begin() + signedText.size()) != signedText) {
    Finding("the signed text is not the start of the statement");
  }
  if (parsed->size == 0 || parsed->package.empty() ||
      parsed->package.size() > kMaxStatementPackageName) {
    Finding("a field outside its rules parsed");
  }
  if (parsed->expires) {
    const std::optional<UtcTime> again = ParseUtcTime(FormatUtcTime(*parsed->expires));
    if (!again || UtcSeconds(*again) != UtcSeconds(*parsed->expires) || UtcSeconds(*again) < 0) {
      Finding("an expiry does not read back to the same moment");
    }
  }
  return 0;
}
