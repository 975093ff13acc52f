/*
 * Decides whether a folder may hold an installation. Every spelling is reduced to one lower-case,
 * backslash-only form. That form is then compared with drive roots, share roots and the folders
 * the system reports.
 */
#include "driver/install_folder.h"

#include "util/text.h"

std::wstring ComparableFolder(const std::wstring& folder) {
  std::wstring text = ToLower(folder);
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.rfind(L"\\\\?\\unc\\", 0) == 0) {
    text = L"\\\\" + text.substr(8);
  } else if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) {
    text = text.substr(4);
  }
  while (text.size() > 1 && text.back() == L'\\') text.pop_back();
  return text;
}

bool IsRootOrSystemFolder(const std::wstring& folder,
                          const std::vector<std::wstring>& systemFolders) {
  const std::wstring text = ComparableFolder(folder);
  if (text.empty() || text == L"\\") return true;
  if (text.size() == 2 && text[1] == L':') return true;  // "c:" and "c:\"
  // For \\server\share the backslash after the server sits at 8 and none follows it, so the folder
  // is refused; \\server\share\x has a second one.
  if (text.rfind(L"\\\\", 0) == 0) {
    // "\\server", "\\server\share": at most one backslash after the leading two.
    const size_t server = text.find(L'\\', 2);
    if (server == std::wstring::npos || text.find(L'\\', server + 1) == std::wstring::npos) {
      return true;
    }
  }
  for (const std::wstring& system : systemFolders) {
    if (!system.empty() && ComparableFolder(system) == text) return true;
  }
  return false;
}

bool IsForbiddenInstallFolder(const std::wstring& folder) {
  return IsRootOrSystemFolder(FullFolderPath(folder), SystemFolders());
}
