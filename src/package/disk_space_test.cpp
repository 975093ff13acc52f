#include "package/disk_space.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The volume a test makes up, and the folder the check asked about.
std::optional<VolumeSpace> gVolume;
std::wstring gAskedFolder;

std::optional<VolumeSpace> MadeUpVolume(const std::wstring& folder) {
  gAskedFolder = folder;
  return gVolume;
}

// Puts MadeUpVolume in place of the platform's lookup for one test.
class MadeUpVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { gVolumeSpaceLookup = MadeUpVolume; }
  void TearDown() override { gVolumeSpaceLookup = PlatformVolumeSpace; }
};

}  // namespace

TEST(FreeSpaceFloor, IsOneGibibyteOrFivePercentWhicheverIsMore) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, kGiB},
      {300ull << 20, kGiB},           // a small volume: more than it holds
      {20 * kGiB, kGiB},              // 5% is exactly 1 GiB
      {20 * kGiB + 20, kGiB + 1},     // just above it
      {256 * kGiB, 256 * kGiB / 20},  // 12.8 GiB
      {UINT64_MAX, UINT64_MAX / 20},  // no overflow
  };
  for (const auto& [total, floor] : cases) EXPECT_EQ(FreeSpaceFloor(total), floor) << total;
}

TEST_F(MadeUpVolumeTest, AWriteMustLeaveTheFloorFree) {
  struct Case {
    uint64_t freeBytes;
    uint64_t totalBytes;
    uint64_t bytes;
    bool fits;
  };
  const Case cases[] = {
      {kGiB + 100, 10 * kGiB, 100, true},   // exactly the floor left
      {kGiB + 100, 10 * kGiB, 101, false},  // one byte into it
      {kGiB + 100, 10 * kGiB, 0, true},
      {kGiB - 1, 10 * kGiB, 0, false},           // already below the floor: not even nothing
      {50 * kGiB, 100 * kGiB, 45 * kGiB, true},  // 5% of 100 GiB stays
      {50 * kGiB, 100 * kGiB, 45 * kGiB + 1, false},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, false},  // no sum wraps around
  };
  for (const Case& c : cases) {
    gVolume = VolumeSpace{c.freeBytes, c.totalBytes};
    const std::wstring problem = DiskSpaceProblem(L"C:\\work", c.bytes, L"download the package");
    EXPECT_EQ(gAskedFolder, L"C:\\work");
    if (c.fits) {
      EXPECT_EQ(problem, L"") << c.freeBytes << L" " << c.bytes;
    } else {
      EXPECT_EQ(problem, L"Not enough disk space to download the package. Needed: " +
                             std::to_wstring(c.bytes) + L" bytes, free: " +
                             std::to_wstring(c.freeBytes) + L" bytes, to keep free: " +
                             std::to_wstring(FreeSpaceFloor(c.totalBytes)) + L" bytes.");
    }
  }
}

// A volume that cannot be looked up is no volume to write on.
TEST_F(MadeUpVolumeTest, AVolumeThatCannotBeLookedUpStopsTheWrite) {
  gVolume.reset();
  EXPECT_EQ(DiskSpaceProblem(L"C:\\work", 1, L"extract the package"),
            L"Cannot tell the free disk space of C:\\work to extract the package.");
}

TEST(PlatformVolumeSpace, ReportsTheVolumeOfAFolderAndNothingForAMissingOne) {
  TestFolder dir;
  const std::optional<VolumeSpace> space = PlatformVolumeSpace(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytes, space->totalBytes);
  EXPECT_FALSE(PlatformVolumeSpace(dir / L"missing\\deeper").has_value());
}
