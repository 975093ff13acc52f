// Package preparation against the local update hosts: where the payload root is found, what it
// is set to when the validation fails, and the lines of a download without fallback; run
// through tests/support/run_in_testnet.py.
#include "package/prepare.h"

#include <gtest/gtest.h>

#include "log/setup_log.h"
#include "package/disk_space.h"
#include "remote/allowed_hosts.h"
#include "testing/file_bytes.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "testing/test_site.h"
#include "util/file.h"
#include "util/path.h"
#include "util/tree.h"

namespace {

using Lines = std::vector<std::wstring>;

// The archives that make_test_archives.py wrote beside the package test programs.
std::wstring Archive(const std::wstring& name) {
  return JoinPath(JoinPath(ParentPath(CurrentExecutablePath()), L"test-archives"), name);
}

}  // namespace

TEST(PreparePackageNet, FindsThePayloadRootOrSaysWhyNot) {
  ASSERT_FALSE(TestSitesFolder().empty())
      << "run inside the test network: tests/support/run_in_testnet.py";
  const std::wstring& primary = AllowedHosts()[0];
  const std::wstring& third = AllowedHosts()[2];
  struct Case {
    const wchar_t* archive;  // published at the link, or null: nothing there
    std::wstring host;
    bool prepared;
    const wchar_t* payloadRoot;  // below the extracted folder; null: left as it was
    Lines errors;
  };
  const Case cases[] = {
      // The agent in a version-named top folder, beside its template.
      {L"nested-python.zip", primary, true, L"Agent-2.4.1", {}},
      // The root is set to the agent's folder even though its configuration is missing there.
      {L"agent-without-template.zip",
       primary,
       false,
       L"v1",
       {L"[ERROR] Package validation failed: appsettings.json or appsettings.template.json was "
        L"not found."}},
      // A link on the third host has no fallback: one line with the primary's reason.
      {nullptr,
       third,
       false,
       nullptr,
       {L"[ERROR] Download failed and no fallback URL can be built: HTTP status is not success: "
        L"404",
        L"[ERROR] Download failed from primary and fallback URLs."}},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::wstring urlPath = L"/Upgrade/prepare-" + std::to_wstring(++number) + L".zip";
    const std::wstring link = L"https://" + c.host + urlPath;
    if (c.archive) PublishOnHost(c.host, urlPath, ReadBytes(Archive(c.archive)));
    TestFolder dir;
    const std::wstring work = dir / L"work";
    std::wstring payloadRoot = L"as it was";
    bool prepared;
    {
      SetupLog log(dir / L"setup.log");
      prepared = PreparePackage(link, work, dir / L"install", payloadRoot, log);
    }
    EXPECT_EQ(prepared, c.prepared) << link;
    EXPECT_EQ(payloadRoot,
              c.payloadRoot ? JoinPath(JoinPath(work, L"extracted"), c.payloadRoot) : L"as it was")
        << link;
    Lines expected = {L"[INFO] Downloading package: " + link};
    if (c.archive) expected.push_back(L"[INFO] Extracting package...");
    expected.insert(expected.end(), c.errors.begin(), c.errors.end());
    EXPECT_EQ(LoggedLines(dir / L"setup.log"), expected) << link;
  }
}

namespace {

// The volume the next test makes up: room for 500,000 bytes above its floor of 1 GiB.
std::optional<VolumeSpace> AlmostFullVolume(const std::wstring&) {
  return VolumeSpace{(uint64_t{1} << 30) + 500000, uint64_t{10} << 30};
}

}  // namespace

// A package whose declared length would eat into the volume's floor is refused on both hosts
// before a byte of it is written; the work folder holds nothing afterwards.
TEST(PreparePackageNet, APackageThatWouldFillTheDiskIsRefusedBeforeItIsWritten) {
  ASSERT_FALSE(TestSitesFolder().empty())
      << "run inside the test network: tests/support/run_in_testnet.py";
  const std::wstring& primary = AllowedHosts()[0];
  const std::wstring& fallback = AllowedHosts()[1];
  const std::string archive = ReadBytes(Archive(L"nested-python.zip"));
  const std::string large = archive + std::string(600000, '\0');  // beyond the room left
  PublishOnHost(primary, L"/Upgrade/full-disk.zip", large);
  PublishOnHost(fallback, L"/Upgrade/full-disk.zip", large);
  TestFolder dir;
  const std::wstring work = dir / L"work";
  std::wstring payloadRoot;
  bool prepared;
  gVolumeSpaceLookup = AlmostFullVolume;
  {
    SetupLog log(dir / L"setup.log");
    prepared = PreparePackage(L"https://" + primary + L"/Upgrade/full-disk.zip", work,
                              dir / L"install", payloadRoot, log);
  }
  gVolumeSpaceLookup = PlatformVolumeSpace;
  EXPECT_FALSE(prepared);
  const std::wstring reason = L"Not enough disk space to download the package. Needed: " +
                              std::to_wstring(large.size()) +
                              L" bytes, free: 1074241824 bytes, to keep free: 1073741824 bytes.";
  EXPECT_EQ(
      LoggedLines(dir / L"setup.log"),
      (Lines{L"[INFO] Downloading package: https://" + primary + L"/Upgrade/full-disk.zip",
             L"[WARN] Primary download failed or timed out. Trying fallback URL. Reason: " + reason,
             L"[ERROR] Fallback download failed: " + reason,
             L"[ERROR] Download failed from primary and fallback URLs."}));
  std::vector<TreeEntry> left;
  ASSERT_TRUE(WalkTree(work, left));
  for (const TreeEntry& entry : left) EXPECT_TRUE(entry.isFolder) << entry.path;
}
