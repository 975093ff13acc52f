#include "package/disk_space.h"

VolumeSpaceLookup gVolumeSpaceLookup = PlatformVolumeSpace;

uint64_t FreeSpaceFloor(uint64_t totalBytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const uint64_t share = totalBytes / 20;
  return share > kGiB ? share : kGiB;
}

std::wstring DiskSpaceProblem(const std::wstring& folder, uint64_t bytes,
                              const std::wstring& what) {
  const std::optional<VolumeSpace> space = gVolumeSpaceLookup(folder);
  // A check that cannot be made stops the write: a full system volume breaks the machine.
  if (!space) return L"Cannot tell the free disk space of " + folder + L" to " + what + L".";
  const uint64_t floor = FreeSpaceFloor(space->totalBytes);
  // Written so that no sum can wrap: bytes + floor <= free.
  if (space->freeBytes >= floor && bytes <= space->freeBytes - floor) return std::wstring();
  return L"Not enough disk space to " + what + L". Needed: " + std::to_wstring(bytes) +
         L" bytes, free: " + std::to_wstring(space->freeBytes) + L" bytes, to keep free: " +
         std::to_wstring(floor) + L" bytes.";
}
