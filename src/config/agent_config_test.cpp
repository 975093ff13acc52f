/*
 * Exercises config/agent_config against real files in a temporary folder, checking the exact bytes
 * written and the exact lines logged. Each test gets a fixture with its own installation folder,
 * payload folder and log file, and ReplaceBlocker holds a file open to make reads or writes fail.
 * The creation tests show that the configuration is built from the package alone, whatever sits in
 * the installation folder. The merge tests cover kept, added, removed and forced values and every
 * failure before the write. The last tests check that preparing a merge writes nothing and that a
 * second pass over the same package logs no line twice.
 */
#include "config/agent_config.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "log/setup_log.h"
#include "testing/file_bytes.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/path.h"
#include "util/tree.h"

namespace {

using Lines = std::vector<std::wstring>;

// Every file these tests expect to be written begins with these three bytes, whether or not the
// source text began with them. Files left untouched are compared without them.
const char kBom[] = "\xEF\xBB\xBF";

// These are whole log lines with the level prefix that LoggedLines keeps. kLoaded and kIgnored are
// prefixes; each test appends the entry exactly as it appears in the template.
const wchar_t kSaved[] =
    L"[INFO] Key/Secret were saved to appsettings.json under FarmConfig.ApiKey and "
    L"FarmConfig.ApiSecret.";
const wchar_t kMerged[] =
    L"[INFO] appsettings.json merged: new keys added, removed keys deleted, existing values "
    L"preserved; Setup.ForceReplace paths were applied and Setup metadata was not written to "
    L"client config.";
const wchar_t kLoaded[] =
    L"[INFO] Config force replace path loaded from package appsettings.json: ";
const wchar_t kIgnored[] = L"[WARN] Ignoring invalid force path under Setup metadata: ";

// An installation folder, a package payload root and a log file of the test's own.
class AgentConfigTest : public ::testing::Test {
 protected:
  // dir is declared first among the members, so it is constructed before install, payload and
  // logPath are built from it. Members initialize in declaration order, not in initializer-list
  // order.
  AgentConfigTest()
      : install(dir / L"Orvaner"), payload(dir / L"extracted\\agent"), logPath(dir / L"setup.log") {
    EnsureDirectory(install);
    EnsureDirectory(payload);
    // The log opens after both folders exist. Tests that need a log of their own create a separate
    // SetupLog instead.
    log = std::make_unique<SetupLog>(logPath);
  }

  std::wstring Installed() const { return install + L"\\appsettings.json"; }
  PackageConfig Package() const { return ReadPackageConfig(payload); }
  // Each call rereads the whole log file, so tests count lines before a step and compare only the
  // lines after that count.
  Lines Logged() const { return LoggedLines(logPath); }

  TestFolder dir;
  std::wstring install;
  std::wstring payload;
  std::wstring logPath;
  std::unique_ptr<SetupLog> log;
};

// Holds a file open without sharing deletion, so that it cannot be replaced meanwhile.
class ReplaceBlocker {
 public:
  // The file is opened for reading with a share mode that lacks FILE_SHARE_DELETE, so replacing or
  // deleting it fails while the handle is open. Passing 0 as share also refuses other readers,
  // which makes reading the file fail.
  explicit ReplaceBlocker(const std::wstring& path,
                          DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
    // A failed open is recorded without stopping the test.
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~ReplaceBlocker() { CloseHandle(handle_); }
  // Copying is deleted so that the handle is owned by a single object.
  ReplaceBlocker(const ReplaceBlocker&) = delete;
  ReplaceBlocker& operator=(const ReplaceBlocker&) = delete;

 private:
  HANDLE handle_;
};

}  // namespace

TEST_F(AgentConfigTest, FindConfigTemplatePrefersAppsettingsThenTheTemplateName) {
  EXPECT_FALSE(FindConfigTemplate(payload).has_value());
  // Only a regular file counts, so a directory by the preferred name leaves the lookup empty.
  EnsureDirectory(payload + L"\\appsettings.json");  // a folder is no template
  EXPECT_FALSE(FindConfigTemplate(payload).has_value());
  WriteBytes(payload + L"\\appsettings.template.json", "{}");
  EXPECT_EQ(FindConfigTemplate(payload), payload + L"\\appsettings.template.json");
  // The directory is removed before a file takes its name. With both files present, the preferred
  // name wins over the template.
  RemoveTree(payload + L"\\appsettings.json");
  WriteBytes(payload + L"\\appsettings.json", "{}");
  EXPECT_EQ(FindConfigTemplate(payload), payload + L"\\appsettings.json");
  // The lookup itself never writes to the log.
  EXPECT_TRUE(Logged().empty());
}

TEST_F(AgentConfigTest, LoadForcePathsTrimsSplitsAndReportsEachEntry) {
  // The keys are lowercase here, and the list mixes padding, empty segments, dots only, a number,
  // an object and paths under Setup in three letter cases.
  const std::optional<JsonValue> doc = ParseJson(
      L"{\"setup\": {\"forceReplace\": [\" FarmConfig.ApiKey\\t\", \"Setup.ForceReplace\","
      L" \"setup.Anything\", \"SETUP.Anything\", \"\", 5, \"...\", \" \", \"Agent..Url.\","
      L" {\"x\": \"y\"}, \"farmconfig.apisecret\"]}}",
      nullptr);
  ASSERT_TRUE(doc.has_value());
  // Trace: the padded ApiKey entry trims and splits into two parts; Setup.ForceReplace and
  // setup.Anything are refused; SETUP.Anything is kept; "", "..." and " " give no parts;
  // Agent..Url. loses its empty segments; 5 and the object are skipped; the last entry keeps its
  // own case.
  EXPECT_EQ(LoadForcePaths(*doc, *log), (std::vector<JsonPath>{{L"FarmConfig", L"ApiKey"},
                                                               {L"SETUP", L"Anything"},
                                                               {L"Agent", L"Url"},
                                                               {L"farmconfig", L"apisecret"}}));
  // Only entries that produced parts reach a log line, loaded or ignored, and each line quotes the
  // entry untrimmed, tab included.
  EXPECT_EQ(Logged(), (Lines{
                          kLoaded + std::wstring(L" FarmConfig.ApiKey\t"),
                          kIgnored + std::wstring(L"Setup.ForceReplace"),
                          kIgnored + std::wstring(L"setup.Anything"),
                          kLoaded + std::wstring(L"SETUP.Anything"),
                          kLoaded + std::wstring(L"Agent..Url."),
                          kLoaded + std::wstring(L"farmconfig.apisecret"),
                      }));
}

// The update loads the same template twice (before and after the stop); the second pass
// must give the same paths without saying them again.
TEST_F(AgentConfigTest, LoadForcePathsUnannouncedGivesTheSamePathsAndLogsNothing) {
  const std::optional<JsonValue> doc = ParseJson(
      L"{\"Setup\": {\"ForceReplace\": [\"Logging.Level\", \"Setup.X\", \"A.B\"]}}", nullptr);
  ASSERT_TRUE(doc.has_value());
  // With announce false, the list is identical, Setup.X is still dropped, and the log stays empty.
  EXPECT_EQ(LoadForcePaths(*doc, *log, false),
            (std::vector<JsonPath>{{L"Logging", L"Level"}, {L"A", L"B"}}));
  EXPECT_TRUE(Logged().empty());
}

TEST_F(AgentConfigTest, LoadForcePathsIgnoresAnythingButAnArrayOfStrings) {
  // Here ForceReplace is a string or an object, Setup is an array, Setup is absent, or the root is
  // an array: each yields no paths and no log line.
  const wchar_t* documents[] = {
      L"{\"Setup\": {\"ForceReplace\": \"FarmConfig.ApiKey\"}}",
      L"{\"Setup\": {\"ForceReplace\": {\"FarmConfig\": \"ApiKey\"}}}",
      L"{\"Setup\": [\"FarmConfig.ApiKey\"]}",
      L"{\"FarmConfig\": {\"ApiKey\": \"k\"}}",
      L"[\"FarmConfig.ApiKey\"]",
  };
  for (const wchar_t* text : documents) {
    const std::optional<JsonValue> doc = ParseJson(text, nullptr);
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(LoadForcePaths(*doc, *log).empty());
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(AgentConfigTest, WithoutSetupMetadataRemovesOneRootMemberOnly) {
  const std::optional<JsonValue> doc = ParseJson(
      L"{\"SETUP\": 1, \"Setup\": {\"ForceReplace\": []}, \"A\": {\"Setup\": 2}}", nullptr);
  ASSERT_TRUE(doc.has_value());
  // The first call removes Setup, leaving SETUP and the nested A.Setup; WriteJson sorts the keys,
  // so A comes before SETUP.
  EXPECT_EQ(WriteJson(WithoutSetupMetadata(*doc), 2),
            L"{\n  \"A\": {\n    \"Setup\": 2\n  },\n  \"SETUP\": 1\n}\n");
  // A second call on that result removes SETUP, which shows that one call removes one root member
  // whose name matches in any case.
  EXPECT_EQ(WriteJson(WithoutSetupMetadata(WithoutSetupMetadata(*doc)), 2),
            L"{\n  \"A\": {\n    \"Setup\": 2\n  }\n}\n");
}

TEST_F(AgentConfigTest, CreateWithoutAnyConfigWritesOnlyTheKeyAndSecret) {
  // The key holds a quote and a non-ASCII character, and the secret holds a backslash; the
  // expected bytes show both escaped in the JSON text.
  ASSERT_TRUE(CreateAgentConfig(install, Package(), L"key-\u00e9\"1", L"secret\\2", *log));
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n"
                                        "  \"FarmConfig\": {\n"
                                        "    \"ApiKey\": \"key-\xC3\xA9\\\"1\",\n"
                                        "    \"ApiSecret\": \"secret\\\\2\"\n"
                                        "  }\n"
                                        "}\n");
  // The log carries only the fixed line, never the values.
  EXPECT_EQ(Logged(), (Lines{kSaved}));
}

TEST_F(AgentConfigTest, CreateKeepsOtherSettingsDropsRootSetupAndSortsTheFile) {
  // The payload's appsettings.json begins with kBom and uses CRLF line ends. The template beside
  // it must be ignored, because appsettings.json is readable.
  WriteBytes(payload + L"\\appsettings.json",
             "\xEF\xBB\xBF{\r\n"
             "    \"Setup\": { \"ForceReplace\": [ \"FarmConfig.ApiKey\" ] },\r\n"
             "    \"Logging\": { \"Setup\": \"nested stays\", \"Level\": \"Warning\" },\r\n"
             "    \"FarmConfig\": { \"Url\": \"https://farm\", \"ApiKey\": \"placeholder\" },\r\n"
             "    \"Interval\": 30.0\r\n"
             "}\r\n");
  WriteBytes(payload + L"\\appsettings.template.json", "{\"Unused\": true}");
  ASSERT_TRUE(CreateAgentConfig(install, Package(), L"the-key", L"the-secret", *log));
  // The output has sorted keys, LF line ends and an indent of 2. The placeholder key is
  // overwritten, the root Setup is gone while Logging.Setup stays, and 30.0 is written as 30.
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n"
                                        "  \"FarmConfig\": {\n"
                                        "    \"ApiKey\": \"the-key\",\n"
                                        "    \"ApiSecret\": \"the-secret\",\n"
                                        "    \"Url\": \"https://farm\"\n"
                                        "  },\n"
                                        "  \"Interval\": 30,\n"
                                        "  \"Logging\": {\n"
                                        "    \"Level\": \"Warning\",\n"
                                        "    \"Setup\": \"nested stays\"\n"
                                        "  }\n"
                                        "}\n");
  EXPECT_EQ(Logged(), (Lines{kSaved}));
}

TEST_F(AgentConfigTest, CreateStartsFromTheTemplateWhenAppsettingsIsMissing) {
  // Only the template exists here. setup is removed as the root Setup member, farmConfig stays as
  // a separate member, and the array FarmConfig becomes an object holding the key and secret.
  WriteBytes(payload + L"\\appsettings.template.json",
             "{\"setup\": {\"ForceReplace\": []}, \"farmConfig\": {\"ApiKey\": \"\"},"
             " \"FarmConfig\": [\"not an object\"], \"Agent\": {\"Name\": \"x\"}}");
  ASSERT_TRUE(CreateAgentConfig(install, Package(), L"k", L"s", *log));
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n"
                                        "  \"Agent\": {\n"
                                        "    \"Name\": \"x\"\n"
                                        "  },\n"
                                        "  \"FarmConfig\": {\n"
                                        "    \"ApiKey\": \"k\",\n"
                                        "    \"ApiSecret\": \"s\"\n"
                                        "  },\n"
                                        "  \"farmConfig\": {\n"
                                        "    \"ApiKey\": \"\"\n"
                                        "  }\n"
                                        "}\n");
  // The warning comes first because fromTemplate is checked before any parsing.
  EXPECT_EQ(Logged(),
            (Lines{L"[WARN] appsettings.json was not found. Creating it from package config "
                   L"template.",
                   kSaved}));
}

// A file already in the installation folder may have been planted there: the configuration
// is made from the package alone, whichever of the two names the package brings.
TEST_F(AgentConfigTest, CreateNeverStartsFromAFileAlreadyInTheInstallationFolder) {
  struct Case {
    const wchar_t* packageFile;  // null: the package brings no configuration
    const char* expected;
    bool warns;
  };
  const std::string keyAndSecret =
      "  \"FarmConfig\": {\n    \"ApiKey\": \"k\",\n    \"ApiSecret\": \"s\"";
  // Each case puts the same two files under both names in the installation folder. The result must
  // hold only the package's Endpoint, or no Endpoint when the package brings nothing, and only the
  // template case warns.
  const Case cases[] = {
      {L"appsettings.json", "{\n  \"Endpoint\": \"https://farm\",\n", false},
      {L"appsettings.template.json", "{\n  \"Endpoint\": \"https://farm\",\n", true},
      {nullptr, "{\n", false},
  };
  for (const Case& c : cases) {
    // Both folders are rebuilt so that no case sees the files of the case before it.
    RemoveTree(install);
    RemoveTree(payload);
    EnsureDirectory(payload);
    const char planted[] = "{\"Endpoint\": \"https://attacker\", \"Planted\": true}";
    WriteBytes(Installed(), planted);
    WriteBytes(install + L"\\appsettings.template.json", planted);
    if (c.packageFile != nullptr) {
      WriteBytes(payload + L"\\" + c.packageFile, "{\"Endpoint\": \"https://farm\"}");
    }
    // Counting the lines first lets each case check only its own lines.
    const size_t before = Logged().size();
    ASSERT_TRUE(CreateAgentConfig(install, Package(), L"k", L"s", *log)) << c.expected;
    EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) + c.expected + keyAndSecret + "\n  }\n}\n");
    const Lines all = Logged();
    const Lines lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    Lines wanted{kSaved};
    if (c.warns) {
      wanted.insert(wanted.begin(),
                    L"[WARN] appsettings.json was not found. Creating it from "
                    L"package config template.");
    }
    EXPECT_EQ(lines, wanted);
  }
}

TEST_F(AgentConfigTest, CreateReplacesARootThatIsNoObject) {
  // A root array parses but cannot hold members, so the written file is an object with FarmConfig
  // alone.
  WriteBytes(payload + L"\\appsettings.json", "[1, 2, 3]");
  ASSERT_TRUE(CreateAgentConfig(install, Package(), L"k", L"s", *log));
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n  \"FarmConfig\": {\n    \"ApiKey\": \"k\",\n"
                                        "    \"ApiSecret\": \"s\"\n  }\n}\n");
}

TEST_F(AgentConfigTest, CreateWithUnparsableConfigFailsAndTouchesNothing) {
  // A missing comma between members makes the parse fail. No file is created, and the error line
  // quotes the parser's message.
  const std::string broken = "{\"FarmConfig\": {\"ApiKey\": \"x\"} \"Other\": 1}";
  WriteBytes(payload + L"\\appsettings.json", broken);
  EXPECT_FALSE(CreateAgentConfig(install, Package(), L"k", L"s", *log));
  EXPECT_FALSE(IsRegularFile(Installed()));
  EXPECT_EQ(Logged(), (Lines{L"[ERROR] Cannot parse package appsettings config: Expected ',' or "
                             L"'}' in object."}));
}

TEST_F(AgentConfigTest, CreateWithUnparsableTemplateFailsAndWritesNothing) {
  // The fallback warning is logged before the parse fails, so both lines appear.
  WriteBytes(payload + L"\\appsettings.template.json", "{\"a\": tru}");
  EXPECT_FALSE(CreateAgentConfig(install, Package(), L"k", L"s", *log));
  EXPECT_FALSE(IsRegularFile(Installed()));
  EXPECT_EQ(Logged(),
            (Lines{L"[WARN] appsettings.json was not found. Creating it from package config "
                   L"template.",
                   L"[ERROR] Cannot parse package appsettings config: Invalid JSON value."}));
}

TEST_F(AgentConfigTest, CreateWhoseWriteFailsKeepsTheInstalledFile) {
  const std::string original = "{\"FarmConfig\": {\"ApiKey\": \"old\"}}";
  WriteBytes(Installed(), original);
  {
    // With the existing file held open, the write fails and the old bytes remain. The blocker
    // closes at the end of the braces, before the bytes are checked.
    ReplaceBlocker blocker(Installed());
    EXPECT_FALSE(CreateAgentConfig(install, Package(), L"new-key", L"new-secret", *log));
  }
  EXPECT_EQ(ReadBytes(Installed()), original);

  // The second failure comes from a directory sitting at the target path.
  EnsureDirectory(install + L"\\other\\appsettings.json");  // a folder where the file belongs
  EXPECT_FALSE(CreateAgentConfig(install + L"\\other", Package(), L"new-key", L"new-secret", *log));
  EXPECT_TRUE(IsDirectory(install + L"\\other\\appsettings.json"));

  EXPECT_EQ(Logged(), (Lines{L"[ERROR] Cannot write appsettings.json.",
                             L"[ERROR] Cannot write appsettings.json."}));
  // The raw log bytes are searched to show that neither value reaches the log, even when the write
  // fails.
  const std::string logBytes = ReadBytes(logPath);
  EXPECT_EQ(logBytes.find("new-key"), std::string::npos);
  EXPECT_EQ(logBytes.find("new-secret"), std::string::npos);
}

TEST_F(AgentConfigTest, MergeKeepsInstalledValuesAndAppliesForcePaths) {
  // The installed file holds real credentials, an old Url, a Hosts array, a key the template
  // lacks, and a stale root Setup.
  WriteBytes(Installed(), std::string(kBom) +
                              "{\"FarmConfig\": {\"ApiKey\": \"real-key\", \"ApiSecret\": "
                              "\"real-secret\", \"Url\": \"https://old\"},"
                              " \"Hosts\": [\"h1\", \"h2\"], \"Removed\": 1,"
                              " \"Setup\": {\"Old\": true}, \"Level\": \"Debug\"}");
  // The forced paths differ in letter case and padding, yet the result shows they still select
  // FarmConfig.Url and Level. The template carries both Setup and SETUP.
  WriteBytes(payload + L"\\appsettings.json",
             "{\"Setup\": {\"ForceReplace\": [\"farmconfig.URL\", \" Level \"]},"
             " \"SETUP\": {\"x\": 1},"
             " \"FarmConfig\": {\"ApiKey\": \"PLACEHOLDER\", \"ApiSecret\": \"PLACEHOLDER\","
             " \"Url\": \"https://new\", \"Timeout\": 30},"
             " \"Hosts\": [\"n1\"], \"Level\": \"Information\", \"Added\": {\"On\": true}}");
  ASSERT_TRUE(MergeAgentConfig(install, payload, *log));
  // Trace: ApiKey and ApiSecret keep their installed values; Url and Level take the template's
  // values because they are forced; Timeout and Added are new; Hosts keeps the installed array
  // whole; Removed and both Setup spellings are gone.
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n"
                                        "  \"Added\": {\n"
                                        "    \"On\": true\n"
                                        "  },\n"
                                        "  \"FarmConfig\": {\n"
                                        "    \"ApiKey\": \"real-key\",\n"
                                        "    \"ApiSecret\": \"real-secret\",\n"
                                        "    \"Timeout\": 30,\n"
                                        "    \"Url\": \"https://new\"\n"
                                        "  },\n"
                                        "  \"Hosts\": [\n"
                                        "    \"h1\",\n"
                                        "    \"h2\"\n"
                                        "  ],\n"
                                        "  \"Level\": \"Information\"\n"
                                        "}\n");
  EXPECT_EQ(Logged(), (Lines{kLoaded + std::wstring(L"farmconfig.URL"),
                             kLoaded + std::wstring(L" Level "), kMerged}));
}

TEST_F(AgentConfigTest, MergeTakesTheTemplateKeyWhenForced) {
  WriteBytes(Installed(), "{\"FarmConfig\": {\"ApiKey\": \"real-key\"}}");
  WriteBytes(payload + L"\\appsettings.template.json",
             "{\"Setup\": {\"ForceReplace\": [\"FarmConfig.ApiKey\"]},"
             " \"FarmConfig\": {\"ApiKey\": \"PLACEHOLDER\"}}");
  // Forcing a credential path replaces the real key with the template's placeholder, so
  // ForceReplace must not list credentials that should be kept.
  ASSERT_TRUE(MergeAgentConfig(install, payload, *log));
  EXPECT_EQ(
      ReadBytes(Installed()),
      std::string(kBom) + "{\n  \"FarmConfig\": {\n    \"ApiKey\": \"PLACEHOLDER\"\n  }\n}\n");
  EXPECT_EQ(Logged(), (Lines{kLoaded + std::wstring(L"FarmConfig.ApiKey"), kMerged}));
}

TEST_F(AgentConfigTest, MergeWithoutInstalledFileWritesTheTemplateWithoutRootSetup) {
  WriteBytes(payload + L"\\appsettings.json",
             "{\"Setup\": {\"ForceReplace\": [\"A.B\", \"Setup.X\"]}, \"SETUP\": 1,"
             " \"A\": {\"B\": 2, \"Setup\": 3}}");
  // With no installed file, the template is written without its root Setup. SETUP and the nested
  // A.Setup survive, and Setup.X is still reported as ignored.
  ASSERT_TRUE(MergeAgentConfig(install, payload, *log));
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n"
                                        "  \"A\": {\n"
                                        "    \"B\": 2,\n"
                                        "    \"Setup\": 3\n"
                                        "  },\n"
                                        "  \"SETUP\": 1\n"
                                        "}\n");
  // The force-path lines come before the warning, because the paths are loaded before the missing
  // installed file is handled.
  EXPECT_EQ(Logged(), (Lines{kLoaded + std::wstring(L"A.B"), kIgnored + std::wstring(L"Setup.X"),
                             L"[WARN] Current appsettings.json not found. Creating it from package "
                             L"template without installer-only Setup metadata."}));
}

TEST_F(AgentConfigTest, MergeWithoutInstalledFileReportsAFailedWriteByItsResultOnly) {
  WriteBytes(payload + L"\\appsettings.json", "{\"A\": 1}");
  EnsureDirectory(Installed());  // unreadable as a file, and nothing can replace it
  EXPECT_FALSE(MergeAgentConfig(install, payload, *log));
  EXPECT_TRUE(IsDirectory(Installed()));
  // The failed write adds no error line; only the false result reports it.
  EXPECT_EQ(Logged(), (Lines{L"[WARN] Current appsettings.json not found. Creating it from "
                             L"package template without installer-only Setup metadata."}));
}

// Each way the merge can fail before or at the write, from a fresh payload each time: false,
// its lines, and the installed file byte for byte as it was, with nothing beside it.
TEST_F(AgentConfigTest, MergeFailuresBeforeTheWriteLeaveTheInstalledFileAlone) {
  const std::string installed = "{\"FarmConfig\": {\"ApiKey\": \"real-key\"}}";
  const char* const forcing = "{\"Setup\": {\"ForceReplace\": [\"FarmConfig.ApiKey\"]}, \"A\": 1}";
  // Held selects what ReplaceBlocker keeps open: the template with no sharing, so it cannot be
  // read, or the installed file, so it cannot be replaced.
  enum class Held { kNothing, kTemplateUnshared, kInstalled };
  struct Case {
    const char* name;
    const char* templateText;  // null: no template in the payload
    std::string installedText;
    Held held;
    Lines lines;
  };
  // The cases follow the order of the checks in PrepareAgentConfigMerge and then the write. Cases
  // that get past the template parse also log their force path.
  const Case cases[] = {
      {"no template",
       nullptr,
       installed,
       Held::kNothing,
       {L"[ERROR] No new config template was found in package."}},
      {"template unreadable",
       "{\"A\": 1}",
       installed,
       Held::kTemplateUnshared,
       {L"[ERROR] Cannot read new config template."}},
      {"template not JSON",
       "{\"A\": \"\\q\"}",
       installed,
       Held::kNothing,
       {L"[ERROR] Cannot parse new config template: Invalid escape sequence."}},
      {"installed file not JSON",
       forcing,
       "{\"FarmConfig\": ",
       Held::kNothing,
       {kLoaded + std::wstring(L"FarmConfig.ApiKey"),
        L"[ERROR] Cannot parse current appsettings.json: Unexpected end of JSON."}},
      {"installed file cannot be replaced",
       forcing,
       installed,
       Held::kInstalled,
       {kLoaded + std::wstring(L"FarmConfig.ApiKey"),
        L"[ERROR] Cannot write merged appsettings.json."}},
  };
  for (const Case& c : cases) {
    RemoveTree(payload);
    EnsureDirectory(payload);
    // When templateText is null, the payload holds neither name, so FindConfigTemplate finds
    // nothing.
    if (c.templateText) WriteBytes(payload + L"\\appsettings.json", c.templateText);
    WriteBytes(Installed(), c.installedText);
    const size_t before = Logged().size();
    {
      std::optional<ReplaceBlocker> blocker;
      // The blocker lives in this inner scope, so the file is released before the checks and
      // before the next case rebuilds the payload.
      if (c.held == Held::kTemplateUnshared) blocker.emplace(payload + L"\\appsettings.json", 0);
      if (c.held == Held::kInstalled) blocker.emplace(Installed());
      EXPECT_FALSE(MergeAgentConfig(install, payload, *log)) << c.name;
    }
    EXPECT_EQ(ReadBytes(Installed()), c.installedText) << c.name;
    const Lines lines = Logged();
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines)
        << c.name;
    // The listing shows that no other file was left beside appsettings.json.
    std::vector<TreeEntry> listed;
    ASSERT_TRUE(ListFolder(install, listed)) << c.name;
    std::vector<std::wstring> names;
    for (const TreeEntry& entry : listed) names.push_back(entry.name);
    EXPECT_EQ(names, std::vector<std::wstring>{L"appsettings.json"}) << c.name;
  }
}

// The update works the merge out before the service is stopped: preparing writes nothing, so
// a broken file stops the update with the installation untouched, and the write comes later.
TEST_F(AgentConfigTest, PreparingTheMergeWritesNothingAndTheWriteComesApart) {
  const std::string installed = "{\"FarmConfig\": {\"ApiKey\": \"real-key\"}, \"Old\": 1}";
  WriteBytes(Installed(), installed);
  WriteBytes(payload + L"\\appsettings.json",
             "{\"Setup\": {\"ForceReplace\": [\"Level\"]}, \"FarmConfig\": {\"ApiKey\": \"x\"},"
             " \"Level\": 2}");
  // Preparing reads the files and logs the force path, but the installed bytes stay unchanged
  // until WriteMergedAgentConfig runs.
  const std::optional<MergedAgentConfig> merged = PrepareAgentConfigMerge(install, payload, *log);
  ASSERT_TRUE(merged.has_value());
  EXPECT_FALSE(merged->fromTemplate);
  EXPECT_EQ(ReadBytes(Installed()), installed);
  EXPECT_EQ(Logged(), (Lines{kLoaded + std::wstring(L"Level")}));

  ASSERT_TRUE(WriteMergedAgentConfig(install, *merged, *log));
  EXPECT_EQ(ReadBytes(Installed()), std::string(kBom) +
                                        "{\n  \"FarmConfig\": {\n    \"ApiKey\": \"real-key\"\n"
                                        "  },\n  \"Level\": 2\n}\n");
  EXPECT_EQ(Logged(), (Lines{kLoaded + std::wstring(L"Level"), kMerged}));

  // No installed file: the template's text, and the file is created only by the write.
  const std::wstring other = dir / L"other";
  EnsureDirectory(other);
  // This folder has no appsettings.json, so the result is template-only: its warning is logged
  // now, and the file appears only after the write.
  const std::optional<MergedAgentConfig> fresh = PrepareAgentConfigMerge(other, payload, *log);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->fromTemplate);
  EXPECT_FALSE(IsRegularFile(other + L"\\appsettings.json"));
  ASSERT_TRUE(WriteMergedAgentConfig(other, *fresh, *log));
  EXPECT_EQ(ReadBytes(other + L"\\appsettings.json"),
            std::string(kBom) +
                "{\n  \"FarmConfig\": {\n    \"ApiKey\": \"x\"\n  },\n"
                "  \"Level\": 2\n}\n");

  // Installed files that do not parse: garbage bytes, and nesting far beyond the limit.
  for (const std::string& broken :
       {std::string("\x00\xFF\xFEgarbage\x01", 11), std::string(1000000, '[')}) {
    WriteBytes(Installed(), broken);
    EXPECT_FALSE(PrepareAgentConfigMerge(install, payload, *log).has_value());
    EXPECT_EQ(ReadBytes(Installed()), broken);
  }
  const Lines lines = Logged();
  // The eight lines are: loaded and merged from the first part; loaded and not-found from the
  // template case; then a loaded line and a parse error for each broken file.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], kLoaded + std::wstring(L"Level"));
  EXPECT_EQ(lines[3],
            L"[WARN] Current appsettings.json not found. Creating it from package "
            L"template without installer-only Setup metadata.");
  // The first broken file's error text is not fixed, only its prefix.
  EXPECT_EQ(lines[5].rfind(L"[ERROR] Cannot parse current appsettings.json: ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[7], L"[ERROR] Cannot parse current appsettings.json: JSON nesting is too deep.");
}

// The update reads the files twice, before and after the service stops; each line of the merge
// is logged once, by the first pass, unless the second finds something the first did not.
TEST_F(AgentConfigTest, TheSecondPassRepeatsNoLineOfTheFirst) {
  const wchar_t kNotFound[] =
      L"[WARN] Current appsettings.json not found. Creating it from package template without "
      L"installer-only Setup metadata.";
  WriteBytes(payload + L"\\appsettings.json",
             "{\"Setup\": {\"ForceReplace\": [\"Level\", \"Setup.X\"]}, \"Level\": 2}");
  const std::wstring loaded = kLoaded + std::wstring(L"Level");
  const std::wstring ignored = kIgnored + std::wstring(L"Setup.X");
  struct Case {
    const char* name;
    bool installedBefore;  // appsettings.json there for the first pass
    bool installedAfter;   // and for the second
    Lines lines;           // the whole log of both passes
  };
  // The four cases cover every combination of the installed file being present before and after
  // the stop.
  const Case cases[] = {
      {"installed file missing in both passes", false, false, {loaded, ignored, kNotFound}},
      {"installed file there in both passes", true, true, {loaded, ignored}},
      {"installed file gone while the service stopped", true, false, {loaded, ignored, kNotFound}},
      {"installed file written while the service stopped",
       false,
       true,
       {loaded, ignored, kNotFound}},
  };
  for (const Case& c : cases) {
    // Each case gets its own log file, so its lines can be compared whole.
    const std::wstring logPathOfCase =
        dir / (L"two-passes-" + std::to_wstring(&c - cases) + L".log");
    SetupLog caseLog(logPathOfCase);
    // This clears the previous case's file. A failure because the file is absent is ignored.
    DeleteFileW(Installed().c_str());
    if (c.installedBefore) WriteBytes(Installed(), "{\"Level\": 1}");
    const std::optional<MergedAgentConfig> first =
        PrepareAgentConfigMerge(install, payload, caseLog);
    ASSERT_TRUE(first.has_value()) << c.name;
    EXPECT_EQ(first->fromTemplate, !c.installedBefore) << c.name;
    DeleteFileW(Installed().c_str());
    if (c.installedAfter) WriteBytes(Installed(), "{\"Level\": 1}");
    // Passing the first result marks this as the second pass: the force paths load silently, and
    // the not-found warning is logged only if the first pass had found a file.
    const std::optional<MergedAgentConfig> second =
        PrepareAgentConfigMerge(install, payload, caseLog, &*first);
    ASSERT_TRUE(second.has_value()) << c.name;
    EXPECT_EQ(second->fromTemplate, !c.installedAfter) << c.name;
    // In every case the force-path lines appear once, and kNotFound appears at most once.
    EXPECT_EQ(LoggedLines(logPathOfCase), c.lines) << c.name;
  }
}
