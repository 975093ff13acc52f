/*
 * Checks ExecutableFromCommandLine against a table of command lines: blank input gives an empty
 * path, a quoted path comes back without its quotes, an unquoted one ends right after the first
 * ".exe" in either letter case, surrounding blanks are dropped, and a line with no ".exe" comes
 * back whole.
 */
#include "driver/update_flow.h"

#include <gtest/gtest.h>

TEST(ExecutableFromCommandLine, TakesTheQuotedPathOrEverythingUpToTheFirstExe) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* executable;
  };
  const Case cases[] = {
      {L"", L""},
      {L"  \t ", L""},
      {L"\"D:\\Other Folder\\OrvaneCloudMonitorAgent.exe\" --console",
       L"D:\\Other Folder\\OrvaneCloudMonitorAgent.exe"},
      {L"D:\\Other\\OrvaneCloudMonitorAgent.EXE --console",
       L"D:\\Other\\OrvaneCloudMonitorAgent.EXE"},
      {L"  C:\\Orvaner\\OrvaneCloudMonitorAgent.exe  ",
       L"C:\\Orvaner\\OrvaneCloudMonitorAgent.exe"},
      {L"\"C:\\unterminated\\agent.exe -x", L"\"C:\\unterminated\\agent.exe"},
      {L"C:\\tools\\agent", L"C:\\tools\\agent"},
      {L"OrvaneCloudMonitorAgent.exe", L"OrvaneCloudMonitorAgent.exe"},
  };
  for (const Case& c : cases) {
    // The command line is streamed into the failure message, so a failing row names its input.
    EXPECT_EQ(ExecutableFromCommandLine(c.commandLine), c.executable) << c.commandLine;
  }
}
