/*
 * Tests MoveFileOverwrite on real files in a temporary folder. It covers a rename over an existing
 * file that also makes missing target folders, and the copy taken when a held source cannot be
 * renamed. It also covers the failures when a folder stands at the destination or the source is
 * missing. Each test writes its files with WriteBytes and checks the results with ReadBytes and
 * the IsRegularFile and IsDirectory helpers.
 */
#include "util/file_move.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "util/path.h"

TEST(MoveFileOverwrite, RenamesOverAnExistingFileAndMakesTheFolder) {
  TestFolder dir;
  WriteBytes(dir / L"work\\agent.dll", "new");
  WriteBytes(dir / L"install\\agent.dll", "old, and longer");
  ASSERT_TRUE(MoveFileOverwrite(dir / L"work\\agent.dll", dir / L"install\\agent.dll"));
  EXPECT_EQ(ReadBytes(dir / L"install\\agent.dll"), "new");
  EXPECT_FALSE(IsRegularFile(dir / L"work\\agent.dll"));

  // The file the first move put in place moves on into two folder levels that do not exist yet, so
  // both must be made.
  ASSERT_TRUE(MoveFileOverwrite(dir / L"install\\agent.dll", dir / L"other\\deeper\\agent.dll"));
  EXPECT_EQ(ReadBytes(dir / L"other\\deeper\\agent.dll"), "new");
}

// A source that another program holds open without sharing deletion cannot be renamed, but
// it can be read: the file is copied, and the source stays where it was.
TEST(MoveFileOverwrite, CopiesWhenTheRenameIsRefused) {
  TestFolder dir;
  const std::wstring source = dir / L"work\\held.bin";
  const std::wstring destination = dir / L"install\\held.bin";
  WriteBytes(source, "held content");
  WriteBytes(destination, "old");
  HANDLE held = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // This checks the premise: if the platform renamed a held file anyway, the copy path would never
  // run, so the test stops here.
  ASSERT_FALSE(MoveFileExW(source.c_str(), (dir / L"probe.bin").c_str(), 0))
      << "this platform renames a file that is held without FILE_SHARE_DELETE";
  EXPECT_TRUE(MoveFileOverwrite(source, destination));
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(destination), "held content");
  EXPECT_EQ(ReadBytes(source), "held content");
}

TEST(MoveFileOverwrite, FailsWhereNeitherARenameNorACopyCanGo) {
  TestFolder dir;
  WriteBytes(dir / L"work\\a.txt", "a");
  EnsureDirectory(dir / L"install\\a.txt");  // a folder where the file must go
  EXPECT_FALSE(MoveFileOverwrite(dir / L"work\\a.txt", dir / L"install\\a.txt"));
  // The failed move leaves the source untouched and the blocking folder still a folder.
  EXPECT_EQ(ReadBytes(dir / L"work\\a.txt"), "a");
  EXPECT_TRUE(IsDirectory(dir / L"install\\a.txt"));
  EXPECT_FALSE(MoveFileOverwrite(dir / L"work\\missing.txt", dir / L"install\\b.txt"));
  EXPECT_FALSE(IsRegularFile(dir / L"install\\b.txt"));
}
