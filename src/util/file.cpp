/*
 * Reads whole files as UTF-8 text through std::ifstream and drops a leading byte order mark, with
 * a variant that stops reading once a size limit is passed. It also builds and parses the names of
 * temporary files, "<target>.<pid>-<counter>.tmp". TemporaryFileName and IsTemporaryFileOf must
 * stay in step: a change to the shape of one must be made in the other.
 */
#include "util/file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/encoding.h"
#include "util/text.h"

std::optional<std::wstring> ReadTextFile(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FromUtf8(WithoutUtf8Bom(bytes));
}

std::optional<std::wstring> ReadTextFileUpTo(const std::wstring& path, uint64_t maxBytes,
                                             uint64_t& size) {
  size = 0;
  std::ifstream in(std::filesystem::path(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  // Read from the one open file, never more than one chunk beyond the limit: a file that
  // grows meanwhile is refused as well.
  std::string bytes;
  char chunk[64 * 1024];
  // read() is false on a short last chunk, but gcount() still holds its bytes, so the loop appends
  // them and ends on the next call, when gcount() is 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(in.gcount()));
    if (bytes.size() > maxBytes) {
      // The failed or partial read left eof/fail bits set, and seekg would do nothing until they
      // are cleared.
      in.clear();
      in.seekg(0, std::ios::end);
      const std::streamoff end = in.tellg();
      // The larger of the end position and the bytes read; tellg gives -1 on failure, hence end >
      // 0. Example: limit 100, 1 MiB file: the first 64 KiB chunk passes the limit, and size
      // becomes 1048576.
      size = end > 0 && static_cast<uint64_t>(end) > bytes.size() ? static_cast<uint64_t>(end)
                                                                  : bytes.size();
      return std::nullopt;
    }
  }
  size = bytes.size();
  return FromUtf8(WithoutUtf8Bom(bytes));
}

std::wstring TemporaryFileName(const std::wstring& targetName, unsigned long processId,
                               unsigned counter) {
  return targetName + L"." + std::to_wstring(processId) + L"-" + std::to_wstring(counter) + L".tmp";
}

bool IsTemporaryFileOf(const std::wstring& name, const std::wstring& targetName,
                       unsigned long* processId) {
  const std::wstring suffix = L".tmp";
  // Shortest possible shape: target, ".", "d-d", ".tmp". For "a.json" (6 units) that is 14 units,
  // as in "a.json.1-1.tmp".
  if (name.size() < targetName.size() + 1 + 3 + suffix.size()) return false;
  if (ToLower(name.substr(0, targetName.size())) != ToLower(targetName)) return false;
  if (name[targetName.size()] != L'.') return false;
  if (ToLower(name.substr(name.size() - suffix.size())) != suffix) return false;
  const std::wstring middle =
      name.substr(targetName.size() + 1, name.size() - targetName.size() - 1 - suffix.size());
  const size_t dash = middle.find(L'-');
  // One to ten digits: ten is enough for any 32-bit value (4294967295).
  const auto digits = [](const std::wstring& text) {
    return !text.empty() && text.size() <= 10 &&
           text.find_first_not_of(L"0123456789") == std::wstring::npos;
  };
  if (dash == std::wstring::npos || !digits(middle.substr(0, dash)) ||
      !digits(middle.substr(dash + 1))) {
    return false;
  }
  // Ten digits may exceed 32 bits: such a number is no process id, so the name is not one
  // that a writer of ours could have made.
  unsigned long long id = 0;
  // Only the digits before the dash are parsed; the counter is checked for shape alone. Example:
  // "9999999999" gives 9999999999, above 0xFFFFFFFF, and is refused below.
  for (size_t i = 0; i < dash; ++i) id = id * 10 + static_cast<unsigned>(middle[i] - L'0');
  if (id > 0xFFFFFFFFull) return false;
  if (processId) *processId = static_cast<unsigned long>(id);
  return true;
}
