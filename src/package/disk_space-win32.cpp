/*
 * Reports a folder's volume space through GetDiskFreeSpaceExW; a failed call, such as for a
 * missing folder, gives nothing.
 */
#include <windows.h>

#include "package/disk_space.h"

std::optional<VolumeSpace> PlatformVolumeSpace(const std::wstring& folder) {
  ULARGE_INTEGER available = {};
  ULARGE_INTEGER total = {};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, nullptr)) return std::nullopt;
  return VolumeSpace{available.QuadPart, total.QuadPart};
}
