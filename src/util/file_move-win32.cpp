#include <windows.h>

#include "util/file.h"
#include "util/file_move.h"
#include "util/path.h"

namespace {

// One rename, replacing an existing file. No MOVEFILE_COPY_ALLOWED: across volumes the
// platform would copy in place, not atomically.
bool RenameOver(const std::wstring& source, const std::wstring& destination) {
  return MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

bool MoveFileOverwrite(const std::wstring& source, const std::wstring& destination) {
  // The folder usually exists already (a tree's folders come before their files): it is made
  // only when the first rename is refused.
  if (RenameOver(source, destination)) return true;
  if (EnsureDirectory(ParentPath(destination)) && RenameOver(source, destination)) return true;
  return CopyFileOverwrite(source, destination);
}
