/*
 * Windows-only helpers: tests whether a path's own attributes mark a reparse point, and
 * upper-cases a file name under the invariant locale, falling back to the name unchanged.
 */
#include <windows.h>

#include "util/path.h"

bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::wstring FoldFileNameCase(const std::wstring& name) {
  if (name.empty()) return name;
  std::wstring folded(name.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                                   static_cast<int>(name.size()), folded.data(),
                                   static_cast<int>(folded.size()), nullptr, nullptr, 0);
  // A failed call returns 0, and any length differing from the input keeps the original name.
  if (length != static_cast<int>(name.size())) return name;
  return folded;
}
