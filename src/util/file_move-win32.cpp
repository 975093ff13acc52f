#include <windows.h>

#include "util/file.h"
#include "util/file_move.h"
#include "util/path.h"

bool MoveFileOverwrite(const std::wstring& source, const std::wstring& destination) {
  EnsureDirectory(ParentPath(destination));
  // No MOVEFILE_COPY_ALLOWED: across volumes the platform would copy in place, not atomically.
  if (MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  return CopyFileOverwrite(source, destination);
}
