#include "log/setup_log.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "testing/file_bytes.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "util/encoding.h"
#include "util/ownership.h"
#include "util/path.h"

namespace {

const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[(INFO|WARN|ERROR)\] .*)");
const wchar_t kLocalUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
const wchar_t kAdminAccount[] = L"S-1-5-21-1004336348-1177238915-682003330-500";

// The names in a folder that start with `prefix`.
std::vector<std::wstring> NamesStartingWith(const std::wstring& folder,
                                            const std::wstring& prefix) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(JoinPath(folder, prefix + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// The lines of a log file without their time: "[LEVEL] message".
std::vector<std::string> LinesOf(const std::wstring& path) {
  std::vector<std::string> lines;
  const std::string bytes = ReadBytes(path);
  size_t start = 0;
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(bytes.substr(start + 22, end - start - 22));
  }
  return lines;
}

// The owner the log file's descriptor reports, for the next SetupLog opened in a test.
std::wstring g_reportedOwner;
void* ReportedDescriptor(void*) {
  if (g_reportedOwner.empty()) return nullptr;  // the descriptor cannot be read
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring sddl = L"O:" + g_reportedOwner + L"D:(A;;FA;;;WD)";
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                       nullptr);
  return descriptor;
}

// Replaces the descriptor lookup for the life of a test.
struct ReportedOwner {
  explicit ReportedOwner(std::wstring sid) {
    g_reportedOwner = std::move(sid);
    g_logFileDescriptor = ReportedDescriptor;
  }
  ~ReportedOwner() { g_logFileDescriptor = saved; }
  ReportedOwner(const ReportedOwner&) = delete;
  ReportedOwner& operator=(const ReportedOwner&) = delete;
  LogFileDescriptorLookup saved = g_logFileDescriptor;
};

}  // namespace

TEST(SetupLog, AppendsOneUtf8LinePerReportWithLineFeedsOnly) {
  TestFolder dir;
  const std::wstring path = dir / L"Orvane.Setup.log";
  {
    SetupLog log(path);
    log.Info(L"Orvane.Setup started.");
    log.Warn(L"caf\u00E9 \u20AC \U0001F600");
    log.Error(L"");
  }
  const std::string bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(bytes.find('\r'), std::string::npos);

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(bytes.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(start, bytes.size());  // the file ends with a line feed
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_EQ(lines[0].substr(21), " [INFO] Orvane.Setup started.");
  EXPECT_EQ(lines[1].substr(21), " [WARN] caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(lines[2].substr(21), " [ERROR] ");
}

TEST(SetupLog, KeepsLineBreaksInsideMessagesAndNeverTruncates) {
  TestFolder dir;
  const std::wstring path = dir / L"Orvane.Setup.log";
  WriteBytes(path, "earlier run\n");
  {
    SetupLog log(path);
    log.Error(L"Error 5: Access is denied.\r\n");
  }
  {
    SetupLog second(path);
    second.Info(L"second run");
  }
  const std::string bytes = ReadBytes(path);
  EXPECT_EQ(bytes.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(bytes.find("[ERROR] Error 5: Access is denied.\r\n\n"), std::string::npos);
  EXPECT_NE(bytes.find("[INFO] second run\n"), std::string::npos);
}

TEST(SetupLog, RunsOnWithoutAFile) {
  TestFolder dir;
  EnsureDirectory(dir / L"Orvane.Setup.log");  // a folder where the file should be
  SetupLog log(dir / L"Orvane.Setup.log");
  log.Info(L"console only");
  SetupLog unnamed(L"");
  unnamed.Warn(L"console only");
  EXPECT_TRUE(IsDirectory(dir / L"Orvane.Setup.log"));
}

TEST(TempFolder, IsTheWindowsTemporaryFolderAndHoldsTheLog) {
  const std::wstring temp = TempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), L'\\');
  EXPECT_TRUE(IsDirectory(temp));
  EXPECT_EQ(LogFilePath(), temp + L"Orvane.Setup.log");
}

TEST(LogLineToUtf8, ConvertsUpToTheFirstNul) {
  EXPECT_EQ(LogLineToUtf8(L""), "");
  EXPECT_EQ(LogLineToUtf8(L"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(LogLineToUtf8(std::wstring(L"a\0b", 3)), "a");
}

TEST(JudgeLogFile, AppendsOnlyToAnOrdinaryFileWithOneNameAndATrustedOwner) {
  struct Case {
    bool link;
    bool reachedElsewhere;
    uint32_t hardLinks;
    std::wstring owner;
    LogFileVerdict verdict;
    std::wstring why;
  };
  const std::wstring me = kAdminAccount;
  const Case cases[] = {
      {false, false, 1, kAdministratorsSid, LogFileVerdict::Append, L""},
      {false, false, 1, L"S-1-5-18", LogFileVerdict::Append, L""},
      {false, false, 1, me, LogFileVerdict::Append, L""},
      {true, false, 1, kAdministratorsSid, LogFileVerdict::MoveAside, L"is a link"},
      {true, false, 3, kLocalUser, LogFileVerdict::MoveAside, L"is a link"},
      {false, true, 1, kAdministratorsSid, LogFileVerdict::ConsoleOnly,
       L"is a link to another file"},
      {false, false, 2, kAdministratorsSid, LogFileVerdict::MoveAside, L"has 2 names (hard links)"},
      {false, false, 0, kAdministratorsSid, LogFileVerdict::MoveAside, L"has 0 names (hard links)"},
      {false, false, 1, L"", LogFileVerdict::ConsoleOnly, L"has an owner that cannot be read"},
      {false, false, 1, kLocalUser, LogFileVerdict::MoveAside,
       L"is owned by " + AccountName(kLocalUser) + L", not by an administrator"},
  };
  for (const Case& c : cases) {
    LogFileFacts facts;
    facts.link = c.link;
    facts.reachedElsewhere = c.reachedElsewhere;
    facts.hardLinks = c.hardLinks;
    facts.owner = c.owner;
    std::wstring why = L"unset";
    EXPECT_EQ(JudgeLogFile(facts, me, &why), c.verdict) << c.why;
    EXPECT_EQ(why, c.why) << c.owner;
  }
}

// The new log's descriptor as Windows parses it: Administrators own it, the list is protected
// and grants full control to SYSTEM, Administrators and an ordinary running account only.
TEST(NewLogFileSecurity, AdministratorsOwnItAndOnlySystemAdministratorsAndTheRunnerMayWrite) {
  struct Case {
    std::wstring running;
    std::vector<std::wstring> granted;
  };
  const Case cases[] = {
      {L"S-1-5-18", {L"S-1-5-18", kAdministratorsSid}},
      {kAdminAccount, {L"S-1-5-18", kAdministratorsSid, kAdminAccount}},
      {L"", {L"S-1-5-18", kAdministratorsSid}},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        NewLogFileSecurity(c.running).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << c.running;
    EXPECT_EQ(DescriptorOwner(descriptor), kAdministratorsSid);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << c.running;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    std::vector<std::wstring> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Header.AceFlags, 0);  // nothing inherited below, nothing for others
      EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
      wchar_t* sid = nullptr;
      ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
      granted.push_back(sid);
      LocalFree(sid);
    }
    EXPECT_EQ(granted, c.granted) << c.running;
    LocalFree(descriptor);
  }
}

// A user who plants the log as a hard link to a file of their choice: the file keeps its
// bytes, the planted name is moved aside and a new log is made.
TEST(SetupLog, MovesAHardLinkAsideAndNeverWritesToItsFile) {
  TestFolder dir;
  const std::wstring canary = dir / L"canary.txt";
  const std::wstring path = dir / L"Orvane.Setup.log";
  WriteBytes(canary, "canary");
  ASSERT_TRUE(CreateHardLinkW(path.c_str(), canary.c_str(), nullptr)) << GetLastError();
  {
    SetupLog log(path);
    log.Info(L"after the check");
  }
  EXPECT_EQ(ReadBytes(canary), "canary");
  const std::vector<std::wstring> aside =
      NamesStartingWith(dir.path(), L"Orvane.Setup.log.untrusted-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].size(), std::wstring(L"Orvane.Setup.log.untrusted-20261212-140509").size());
  EXPECT_EQ(ReadBytes(dir / aside[0]), "canary");
  const std::vector<std::string> lines = LinesOf(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARN] The log file " + ToUtf8(path) +
                          " has 2 names (hard links). Moved it aside to " + ToUtf8(dir / aside[0]) +
                          " and started a new log.");
  EXPECT_EQ(lines[1], "[INFO] after the check");
}

// Under Wine a symbolic link to a file opened as a reparse point yields its target, which must
// not be renamed or written: the log goes to the console only and the link and its target stay
// as they are. (On Windows the handle is the link itself, which is moved aside as above.)
TEST(SetupLog, LeavesALinkToAnotherFileAndLogsToTheConsoleOnly) {
  TestFolder dir;
  const std::wstring canary = dir / L"canary.txt";
  const std::wstring path = dir / L"Orvane.Setup.log";
  WriteBytes(canary, "canary");
  ASSERT_TRUE(PlantFileLink(path, canary));
  {
    SetupLog log(path);
    log.Info(L"console only");
  }
  EXPECT_EQ(ReadBytes(canary), "canary");
  EXPECT_EQ(ReadBytes(path), "canary");  // still the link
  EXPECT_TRUE(NamesStartingWith(dir.path(), L"Orvane.Setup.log.untrusted-").empty());
  EXPECT_TRUE(NamesStartingWith(dir.path(), L"canary.txt.untrusted-").empty());
}

// Owners Wine cannot show, as Windows would report them on the log's handle.
TEST(SetupLog, MovesAsideALogOwnedByAUserAndKeepsOneOwnedByAnAdministrator) {
  struct Case {
    std::wstring owner;
    bool movedAside;
  };
  const Case cases[] = {{kLocalUser, true}, {kAdministratorsSid, false}, {L"S-1-5-18", false}};
  for (const Case& c : cases) {
    TestFolder dir;
    const std::wstring path = dir / L"Orvane.Setup.log";
    WriteBytes(path, "earlier run\n");
    {
      const ReportedOwner owner(c.owner);
      SetupLog log(path);
      log.Info(L"this run");
    }
    const std::vector<std::wstring> aside =
        NamesStartingWith(dir.path(), L"Orvane.Setup.log.untrusted-");
    EXPECT_EQ(aside.size(), c.movedAside ? 1u : 0u) << c.owner;
    const std::string bytes = ReadBytes(path);
    EXPECT_EQ(bytes.rfind("earlier run\n", 0) == 0, !c.movedAside) << c.owner;
    EXPECT_NE(bytes.find("[INFO] this run\n"), std::string::npos) << c.owner;
    if (c.movedAside && aside.size() == 1) {
      EXPECT_EQ(ReadBytes(dir / aside[0]), "earlier run\n");
      EXPECT_NE(bytes.find("[WARN] The log file " + ToUtf8(path) + " is owned by "),
                std::string::npos);
    }
  }
}

TEST(SetupLog, LeavesALogWhoseOwnerCannotBeReadAndLogsToTheConsoleOnly) {
  TestFolder dir;
  const std::wstring path = dir / L"Orvane.Setup.log";
  WriteBytes(path, "earlier run\n");
  {
    const ReportedOwner unreadable(L"");
    SetupLog log(path);
    log.Info(L"console only");
  }
  EXPECT_EQ(ReadBytes(path), "earlier run\n");
  EXPECT_TRUE(NamesStartingWith(dir.path(), L"Orvane.Setup.log.untrusted-").empty());
}

// The copy started before elevation and the elevated copy hold the log at the same time: both
// append, neither overwrites the other.
TEST(SetupLog, TwoRunsAppendToTheSameLogAtOnce) {
  TestFolder dir;
  const std::wstring path = dir / L"Orvane.Setup.log";
  {
    SetupLog first(path);
    SetupLog elevated(path);
    first.Info(L"first 1");
    elevated.Info(L"elevated 1");
    first.Info(L"first 2");
    elevated.Info(L"elevated 2");
  }
  EXPECT_EQ(LinesOf(path), (std::vector<std::string>{"[INFO] first 1", "[INFO] elevated 1",
                                                     "[INFO] first 2", "[INFO] elevated 2"}));
}
