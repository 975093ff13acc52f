// Free space on the volume that holds a folder, and the floor that downloads and extraction
// leave free on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a volume holds, as the platform reports it for the current user.
struct VolumeSpace {
  uint64_t freeBytes = 0;   // bytes the current user may still write
  uint64_t totalBytes = 0;  // the volume's size (as far as the current user may use it)
};

// Looks up the volume space of the volume that holds a folder; absent when it cannot.
using VolumeSpaceLookup = std::optional<VolumeSpace> (*)(const std::wstring& folder);

// The platform's answer (GetDiskFreeSpaceExW).
std::optional<VolumeSpace> PlatformVolumeSpace(const std::wstring& folder);

// The lookup that DiskSpaceProblem uses: PlatformVolumeSpace; tests replace it.
extern VolumeSpaceLookup gVolumeSpaceLookup;

// Bytes that must stay free on a volume of `totalBytes`: 1 GiB or 5% of it, whichever is more.
uint64_t FreeSpaceFloor(uint64_t totalBytes);

// "" when `bytes` more can be written on the folder's volume with FreeSpaceFloor still free;
// otherwise the reason: "Not enough disk space to <what>. Needed: N bytes, free: F bytes, to keep
// free: K bytes.", or, when the volume cannot be looked up, that it cannot be (no check, no write).
std::wstring DiskSpaceProblem(const std::wstring& folder, uint64_t bytes, const std::wstring& what);
