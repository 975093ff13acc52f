#include "driver/run_lock.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <thread>

#include "driver/entry.h"
#include "driver/exit_codes.h"
#include "driver/folder_claim.h"
#include "log/setup_log.h"
#include "testing/file_bytes.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/ownership.h"
#include "util/path.h"
#include "util/tree.h"

namespace {

const wchar_t kWaiting[] =
    L"[INFO] Another Orvane.Setup run is in progress. Waiting for it to finish.";
const wchar_t kOtherDone[] = L"[INFO] The other Orvane.Setup run has finished. Continuing.";
const wchar_t kAbandoned[] =
    L"[WARN] A previous Orvane.Setup run ended without finishing. Continuing.";

class RunLockTest : public testing::Test {
 protected:
  std::vector<std::wstring> Lines() const { return LoggedLines(logPath); }
  std::wstring LockFile() const { return JoinPath(place.folder, kRunLockFileName); }

  TestFolder dir;
  const std::wstring logPath = dir / L"setup.log";
  RunLockPlace place{dir / L"Orvane.Setup.Run", 1000};
  SetupLog log{logPath};
};

}  // namespace

TEST(DescribeWait, NamesTheWaitInItsLargestWholeUnit) {
  struct Case {
    unsigned long milliseconds;
    const wchar_t* text;
  };
  const Case cases[] = {
      {kRunLockWaitMilliseconds, L"30 minutes"},
      {60000, L"1 minute"},
      {90000, L"90 seconds"},
      {1000, L"1 second"},
      {2000, L"2 seconds"},
      {250, L"250 milliseconds"},
      {1, L"1 millisecond"},
      {0, L"0 milliseconds"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeWait(c.milliseconds), c.text) << c.milliseconds;
}

TEST(MachineRunLock, IsOneFolderOfTheMachineWaitedForHalfAnHour) {
  wchar_t windows[MAX_PATH + 1] = {};
  ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
  const RunLockPlace place = MachineRunLock();
  EXPECT_EQ(place.folder, std::wstring(windows) + L"\\Temp\\Orvane.Setup.Run");
  EXPECT_EQ(place.waitMilliseconds, 30ul * 60 * 1000);
}

// Wine keeps no access lists, so what the lock file is made with is checked as Windows parses
// it: Administrators own it and only SYSTEM and Administrators may open it.
TEST(RunLockFileSecurity, OnlySystemAndAdministratorsMayOpenTheLock) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      RunLockFileSecurity(), SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_EQ(DescriptorOwner(descriptor), kAdministratorsSid);
  EXPECT_TRUE(DescriptorMatches(
      descriptor, L"O:S-1-5-32-544D:P(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)"));
  EXPECT_FALSE(HasForeignExplicitEntry(descriptor));
  LocalFree(descriptor);
}

TEST_F(RunLockTest, IsTakenAtOnceHeldWithoutSharingAndClearedOnRelease) {
  RunLock lock = AcquireRunLock(log, place);
  ASSERT_NE(lock.file, nullptr);
  EXPECT_FALSE(lock.timedOut);
  EXPECT_TRUE(IsDirectory(place.folder));
  // Held without sharing: not even a reader gets in.
  HANDLE other = CreateFileW(LockFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ReleaseRunLock(lock);
  EXPECT_EQ(lock.file, nullptr);
  EXPECT_EQ(ReadBytes(LockFile()), "");
  // Released: the next run takes it at once and finds nothing abandoned.
  RunLock next = AcquireRunLock(log, place);
  EXPECT_NE(next.file, nullptr);
  ReleaseRunLock(next);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{});
}

// The wait is bounded; the time comes from the place, so the test waits one second, not 30
// minutes.
TEST_F(RunLockTest, GivesUpAfterTheWait) {
  RunLock holder = AcquireRunLock(log, place);
  ASSERT_NE(holder.file, nullptr);
  const ULONGLONG start = GetTickCount64();
  RunLock waiter = AcquireRunLock(log, place);
  const ULONGLONG waited = GetTickCount64() - start;
  EXPECT_TRUE(waiter.timedOut);
  EXPECT_EQ(waiter.file, nullptr);
  EXPECT_GE(waited, 1000u);
  EXPECT_LT(waited, 10000u);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{kWaiting});
  ReleaseRunLock(holder);
}

TEST_F(RunLockTest, WaitsForTheHolderToFinishOrToBeKilled) {
  struct Case {
    bool holderReleases;  // false: the holder ends without releasing (a killed run)
    const wchar_t* after;
  };
  const Case cases[] = {{true, kOtherDone}, {false, kAbandoned}};
  place.waitMilliseconds = 20000;
  for (const Case& c : cases) {
    const size_t before = Lines().size();
    RunLock holder = AcquireRunLock(log, place);
    ASSERT_NE(holder.file, nullptr);
    std::thread finish([&holder, &c] {
      Sleep(500);
      if (c.holderReleases) {
        ReleaseRunLock(holder);
      } else {
        CloseHandle(holder.file);  // what the system does for a killed process
        holder.file = nullptr;
      }
    });
    RunLock waiter = AcquireRunLock(log, place);
    finish.join();
    EXPECT_NE(waiter.file, nullptr);
    EXPECT_FALSE(waiter.timedOut);
    const std::vector<std::wstring> all = Lines();
    EXPECT_EQ(
        std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        (std::vector<std::wstring>{kWaiting, c.after}));
    ReleaseRunLock(waiter);
  }
}

TEST_F(RunLockTest, ALockLeftByAKilledRunIsTakenOver) {
  EnsureDirectory(place.folder);
  WriteBytes(LockFile(), "held by process 4242\n");
  RunLock lock = AcquireRunLock(log, place);
  EXPECT_NE(lock.file, nullptr);
  ReleaseRunLock(lock);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{kAbandoned});
}

// The exit code when the wait runs out, and the line before it.
TEST_F(RunLockTest, ARunThatWaitedTheWholeBoundEndsWithItsExitCode) {
  RunLock holder = AcquireRunLock(log, place);
  ASSERT_NE(holder.file, nullptr);
  place.waitMilliseconds = 500;
  EXPECT_EQ(RunSetup(log, place), exit_code::kRunLockTimedOut);
  EXPECT_EQ(exit_code::kRunLockTimedOut, 13);
  EXPECT_EQ(Lines(),
            (std::vector<std::wstring>{kWaiting,
                                       L"[ERROR] Another Orvane.Setup run held the lock for 500 "
                                       L"milliseconds."}));
  ReleaseRunLock(holder);
}

namespace {

unsigned long long plantedId = 0;

unsigned long long FileId(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// What Windows would report for a folder that a local user made in the Windows Temp folder
// before any run (owned by them, open to everyone); everything else as the system reports it.
ReadHandleSecurityFunction realRead = nullptr;

std::string PlantedByAUser(void* handle) {
  if (FileId(handle) != plantedId) return realRead(handle);
  PSECURITY_DESCRIPTOR user = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:S-1-5-21-1004336348-1177238915-682003330-1001D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &user,
      nullptr);
  std::string descriptor(static_cast<const char*>(user), GetSecurityDescriptorLength(user));
  LocalFree(user);
  return descriptor;
}

}  // namespace

// A folder a user made for the lock first (with a lock file of theirs in it) is moved aside
// and the lock made in a folder of the program's own.
TEST_F(RunLockTest, AFolderAUserPlantedForTheLockIsMovedAside) {
  EnsureDirectory(place.folder);
  WriteBytes(LockFile(), "planted");
  HANDLE folder = CreateFileW(place.folder.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  plantedId = FileId(folder);
  CloseHandle(folder);
  realRead = ReadHandleSecurity;
  ReadHandleSecurity = PlantedByAUser;
  RunLock lock = AcquireRunLock(log, place);
  ReadHandleSecurity = realRead;
  EXPECT_NE(lock.file, nullptr);
  EXPECT_FALSE(lock.timedOut);
  ReleaseRunLock(lock);
  const std::vector<std::wstring> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(L"[WARN] Run lock folder " + place.folder + L" is owned by ", 0), 0u)
      << lines[0];
  EXPECT_EQ(ReadBytes(LockFile()), "");  // the program's own lock file, not the planted one
}

// A lock that cannot be made at all does not stop the run.
TEST_F(RunLockTest, ALockThatCannotBeMadeLetsTheRunGoOnWithAWarning) {
  place.folder = dir / L"missing\\Orvane.Setup.Run";
  RunLock lock = AcquireRunLock(log, place);
  EXPECT_EQ(lock.file, nullptr);
  EXPECT_FALSE(lock.timedOut);
  const std::vector<std::wstring> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"[ERROR] Cannot create run lock folder " + place.folder + L" (error 3).");
  EXPECT_EQ(lines[1],
            L"[WARN] Cannot make the run lock in " + place.folder + L". Continuing without it.");
}
