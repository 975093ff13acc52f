/*
 * Path helpers built on std::filesystem: joining, parent extraction, naming a moved-aside copy,
 * and file-system queries through the error_code overloads, where an error reads as false.
 */
#include "util/path.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::wstring JoinPath(const std::wstring& base, const std::wstring& name) {
  if (base.empty()) return name;
  if (name.empty()) return base;
  return (fs::path(base) / fs::path(name)).wstring();
}

std::wstring ParentPath(const std::wstring& path) { return fs::path(path).parent_path().wstring(); }

std::wstring UntrustedName(const std::wstring& path, const std::wstring& timestamp) {
  std::wstring compact;
  for (const wchar_t c : timestamp) {
    if (c == L' ') {
      compact += L'-';
    } else if (c != L'-' && c != L':') {
      compact += c;
    }
  }
  return path + L".untrusted-" + compact;
}

bool IsDirectory(const std::wstring& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::is_directory(status);
}

bool IsRegularFile(const std::wstring& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status);
}

bool EnsureDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // An existing path counts only if it is a folder; a file there gives false, with no attempt to
  // create.
  if (fs::exists(path, ec) && !ec) return IsDirectory(path);
  ec.clear();
  if (fs::create_directories(path, ec) && !ec) return true;
  // Creation can report false when another process made the path meanwhile, so existence is
  // checked again.
  std::error_code existsEc;
  return fs::exists(path, existsEc) && !existsEc;
}
