/*
 * Tests that the search for the agent's folder never follows a folder link, whether the link lies
 * inside the tree or is the root itself. It also tests that the file search returns the first
 * match depth-first, ignores case and skips folders with the target's name.
 */
#include "package/prepare.h"

#include <gtest/gtest.h>

#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "util/path.h"

// Links are Unix symbolic links planted in the Wine prefix (testing/links.h).
TEST(FindAgentFolder, NeverLooksThroughALink) {
  TestFolder dir;
  // The canary outside the tree carries the agent's file name, and its content is read back at the
  // end to show it was never touched.
  WriteBytes(dir / L"canary\\OrvaneCloudMonitorAgent.exe", "not from the package");
  EnsureDirectory(dir / L"extracted\\pkg");
  ASSERT_TRUE(PlantFolderLink(dir / L"extracted\\a-link", dir / L"canary"));
  EXPECT_FALSE(FindAgentFolder(dir / L"extracted").has_value());

  WriteBytes(dir / L"extracted\\pkg\\inner\\OrvaneCloudMonitorAgent.exe", "agent");
  EXPECT_EQ(FindAgentFolder(dir / L"extracted"), dir / L"extracted\\pkg\\inner");

  ASSERT_TRUE(PlantFolderLink(dir / L"linked-extracted", dir / L"canary"));
  EXPECT_FALSE(FindAgentFolder(dir / L"linked-extracted").has_value());
  EXPECT_FALSE(FindFileRecursive(dir / L"missing", L"OrvaneCloudMonitorAgent.exe").has_value());
  EXPECT_EQ(ReadBytes(dir / L"canary\\OrvaneCloudMonitorAgent.exe"), "not from the package");
}

TEST(FindFileRecursive, FindsTheFirstFileDepthFirstInAnyCase) {
  TestFolder dir;
  WriteBytes(dir / L"root\\a\\deep\\er\\Target.TXT", "deep");
  WriteBytes(dir / L"root\\b\\target.txt", "shallow but later");
  // The deeper match under a wins over the shallower one under b, so the walk finishes a before it
  // reaches b.
  EXPECT_EQ(FindFileRecursive(dir / L"root", L"target.txt"),
            dir / L"root\\a\\deep\\er\\Target.TXT");
  EnsureDirectory(dir / L"root\\c\\target.txt");  // a folder of that name is no file
  EXPECT_FALSE(FindFileRecursive(dir / L"root\\c", L"target.txt").has_value());
}
