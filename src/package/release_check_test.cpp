/*
 * Tests the release checks against statement files signed at build time and against a registry key
 * owned by this test process. The CheckStatement cases vary the bytes, the link and the key list,
 * and each expects either acceptance or one exact refusal reason. The pure decisions on expiry,
 * package mismatch and rollback are checked with fixed numbers. The stored-sequence tests first
 * interpret registry reads given as plain data. They then use a real key below HKEY_LOCAL_MACHINE
 * with CheckReleaseSequence and RecordReleaseSequence, and compare the log those calls write. The
 * last test parses kReleaseKeySddl and writes a value to confirm its type and its registry view.
 */
#include "package/release_check.h"

#include <windows.h>
// sddl.h needs the types of windows.h.
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/setup_log.h"
#include "package/release_sequence.h"
#include "testing/file_bytes.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/ownership.h"
#include "util/path.h"

// The test build's publisher key, then the other key (generated from test-signing/).
const std::vector<PackagePublicKey>& SigningTestKeys();

namespace {

using Bytes = std::vector<uint8_t>;

// A file of test-signing/statements/ (made by scripts/sign-package.sh at build time).
Bytes StatementFile(const std::wstring& folder, const std::wstring& name) {
  // The statements folder is found from the running test executable, in the directory reached by
  // taking the parent of its path three times; each kind of signed case has its own subfolder.
  const std::wstring build = ParentPath(ParentPath(ParentPath(CurrentExecutablePath())));
  const std::wstring statements = JoinPath(JoinPath(build, L"test-signing"), L"statements");
  const std::string bytes = ReadBytes(JoinPath(JoinPath(statements, folder), name));
  return Bytes(bytes.begin(), bytes.end());
}

// Its last segment, agent-7.zip, is the package that the publisher statements name; the
// CheckStatement cases change only that segment or add a query to it.
const std::wstring kLink = L"https://primary.orvane.test/Upgrade/agent-7.zip";

// The publisher's statement with its sequence changed after signing (still well formed).
Bytes Resequenced(const Bytes& statement) {
  std::string text(statement.begin(), statement.end());
  // The replacement has the same length (12 characters), so the statement still parses and only
  // its signature stops matching. EXPECT_NE is used rather than ASSERT_NE because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  const size_t at = text.find("sequence: 42");
  EXPECT_NE(at, std::string::npos);
  text.replace(at, 12, "sequence: 43");
  return Bytes(text.begin(), text.end());
}

std::wstring TestKeyPath() {
  // The process id in the name keeps two test processes running at the same time from sharing, and
  // deleting, one key.
  return L"SOFTWARE\\Orvane\\SetupTest-" + std::to_wstring(GetCurrentProcessId());
}

// Removes the test's key at the start and the end.
struct TestKey {
  std::wstring path = TestKeyPath();
  // Deleting at construction also removes a key left behind by an earlier process that had the
  // same id.
  TestKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()); }
  ~TestKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()); }
};

// A value of any type and bytes in the test key.
void SetRawValue(const std::wstring& keyPath, DWORD type, const Bytes& data) {
  HKEY key = nullptr;
  // On failure ASSERT_EQ ends only this helper; the calling test carries on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Any type and any bytes may be planted here, which lets a test store a value that
  // ReadReleaseSequence must treat as unreadable.
  RegSetValueExW(key, kReleaseSequenceValue, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
}

}  // namespace

TEST(CheckStatement, AcceptsOnlyAPublisherStatementForTheLinksPackage) {
  const Bytes publisher = StatementFile(L"publisher", L"agent-7.zip.release");
  const Bytes plain = StatementFile(L"plain", L"agent-7.zip.release");
  const Bytes other = StatementFile(L"other", L"agent-7.zip.release");
  const std::vector<PackagePublicKey>& keys = SigningTestKeys();
  // Only the test build's publisher key, the first of SigningTestKeys, so statements signed with
  // the other key must be refused.
  const std::vector<PackagePublicKey> publisherOnly = {keys.at(0)};
  struct Case {
    const char* what;
    Bytes bytes;
    std::wstring link;
    std::vector<PackagePublicKey> keys;
    std::wstring reason;  // "" when accepted
  };
  // Every signature failure gives this one reason, whether the key is a different one, the signed
  // text was altered, or no key is given.
  const std::wstring noKey = L"The release statement is not signed by any built-in key.";
  // A query after agent-7.zip is accepted, so the name is compared without it. agent-7-ROFS.zip is
  // refused even though it starts with the same name. Four bytes with no header give the
  // kStatementMalformed text.
  const Case cases[] = {
      {"publisher", publisher, kLink, publisherOnly, L""},
      {"publisher, no expiry", plain, kLink, publisherOnly, L""},
      {"either of two keys", publisher, kLink, {keys.at(1), keys.at(0)}, L""},
      {"name in other letter case", publisher, L"https://primary.orvane.test/Upgrade/AGENT-7.ZIP",
       publisherOnly, L""},
      {"link with a query", publisher, kLink + L"?x=1", publisherOnly, L""},
      {"another key", other, kLink, publisherOnly, noKey},
      {"sequence changed after signing", Resequenced(publisher), kLink, publisherOnly, noKey},
      {"no key built in", publisher, kLink, {}, noKey},
      {"republished under a ROFS name", publisher,
       L"https://primary.orvane.test/Upgrade/agent-7-ROFS.zip", publisherOnly,
       L"The release statement is for the package agent-7.zip, not for agent-7-ROFS.zip."},
      {"another package's", publisher, L"https://primary.orvane.test/Upgrade/agent-8.zip",
       publisherOnly,
       L"The release statement is for the package agent-7.zip, not for agent-8.zip."},
      {"garbage", Bytes{'s', 'i', 'g', '\n'}, kLink, publisherOnly,
       L"The release statement is not in the expected form."},
  };
  for (const Case& c : cases) {
    // Preset so that a case where CheckStatement never writes the reason shows "untouched" in the
    // failure message.
    std::wstring reason = L"untouched";
    const std::optional<ReleaseStatement> statement =
        CheckStatement(c.bytes, c.link, c.keys, &reason);
    // Acceptance is expected exactly when the case's reason is empty; the actual reason is printed
    // to explain an unexpected outcome.
    EXPECT_EQ(statement.has_value(), c.reason.empty()) << c.what << L": " << reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason) << c.what;
    }
  }
  // A null reason pointer is passed on this accepted call, which must still return the parsed
  // statement.
  const std::optional<ReleaseStatement> statement =
      CheckStatement(publisher, kLink, publisherOnly, nullptr);
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->sequence, 42u);
  EXPECT_EQ(statement->size, 10000u);
  // The archive signed with the statement sits next to it; its SHA-256 must equal the digest the
  // statement carries, which is what PackageMismatch later requires.
  const Bytes package = StatementFile(L"publisher", L"agent-7.zip");
  EXPECT_EQ(Sha256Of(package), std::optional<Sha256Digest>(statement->sha256));
}

TEST(ReleaseChecks, ExpiryPackageAndRollbackDecisions) {
  const std::optional<ReleaseStatement> expiring = ParseReleaseStatement(
      StatementFile(L"publisher", L"agent-7.zip.release"));  // expires 2030-01-01T00:00:00Z
  const std::optional<ReleaseStatement> forever =
      ParseReleaseStatement(StatementFile(L"plain", L"agent-7.zip.release"));
  ASSERT_TRUE(expiring && forever);
  // The expiry is inclusive: one second before it the statement is still valid, while at the
  // expiry and a year after it the statement has expired.
  const int64_t expiry = 1893456000;  // 2030-01-01T00:00:00Z
  EXPECT_FALSE(HasExpired(*expiring, expiry - 1));
  EXPECT_TRUE(HasExpired(*expiring, expiry));
  EXPECT_TRUE(HasExpired(*expiring, expiry + 86400 * 365));
  // The plain statement has no expiry line, so no time, not even INT64_MAX, makes it expired.
  EXPECT_FALSE(HasExpired(*forever, INT64_MAX));
  EXPECT_EQ(ExpiredLine(*expiring),
            L"Release information expired on 2030-01-01T00:00:00Z: the update hosts may be "
            L"serving stale files.");

  const Sha256Digest digest = expiring->sha256;
  Sha256Digest other = digest;
  // Flipping the lowest bit of the last byte gives a digest that differs in one bit only.
  other[31] ^= 1;
  EXPECT_EQ(PackageMismatch(*expiring, 10000, digest), L"");
  EXPECT_EQ(PackageMismatch(*expiring, 10001, digest),
            L"The package is 10001 bytes; its release statement says 10000.");
  const std::wstring mismatch = PackageMismatch(*expiring, 10000, other);
  // rfind from position 0 returning 0 means the text starts with this prefix; the hex digits in
  // between are not compared.
  EXPECT_EQ(mismatch.rfind(L"The package's SHA-256 is ", 0), 0u) << mismatch;
  EXPECT_NE(mismatch.find(L"; its release statement says "), std::wstring::npos) << mismatch;

  struct Case {
    const char* what;
    uint64_t sequence;
    StoredSequence stored;
    std::wstring problem;
  };
  StoredSequence unreadable;
  unreadable.readable = false;
  unreadable.problem = L"broken.";
  // With nothing stored, sequence 0 is allowed. An equal sequence is allowed, so the same release
  // can be installed again. Only a strictly lower sequence is refused. An unreadable store refuses
  // any sequence and appends its problem text to the reason.
  const Case cases[] = {
      {"nothing installed yet", 0, StoredSequence{}, L""},
      {"higher", 20261213, StoredSequence{true, 20261201, L""}, L""},
      {"equal: the same release again", 20261213, StoredSequence{true, 20261213, L""}, L""},
      {"lower", 20261201, StoredSequence{true, 20261213, L""},
       L"The release statement's sequence 20261201 is lower than the installed sequence "
       L"20261213."},
      {"unreadable store", 5, unreadable,
       L"The installed release sequence cannot be read: broken."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RollbackProblem(c.sequence, c.stored), c.problem) << c.what;
  }
}

TEST(ReleaseSequence, InterpretsTheStoredValueAndKeepsTheHighest) {
  struct Case {
    const char* what;
    bool found;
    std::wstring failure;
    uint32_t type;
    Bytes data;
    bool readable;
    std::optional<uint64_t> value;
  };
  // found false with no failure means nothing is recorded yet (readable, no value). The DWORD and
  // string types, a 3-byte QWORD, and any failure text are all unreadable.
  const Case cases[] = {
      {"no value", false, L"", 0, {}, true, std::nullopt},
      {"a number", true, L"", kRegistryQword, {0x5d, 0x29, 0x35, 0x01, 0, 0, 0, 0}, true, 20261213},
      {"the largest", true, L"", kRegistryQword, Bytes(8, 0xff), true, UINT64_MAX},
      {"a DWORD", true, L"", 4, {1, 0, 0, 0}, false, std::nullopt},
      {"a string", true, L"", 1, {'4', 0, '2', 0, 0, 0}, false, std::nullopt},
      {"a short QWORD", true, L"", kRegistryQword, {1, 2, 3}, false, std::nullopt},
      {"a read failure",
       false,
       L"Opening the key failed with error 5.",
       0,
       {},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const StoredSequence stored = InterpretSequenceValue(c.found, c.failure, c.type, c.data);
    EXPECT_EQ(stored.readable, c.readable) << c.what;
    EXPECT_EQ(stored.value, c.value) << c.what;
    // A problem text is set exactly when the value is unreadable.
    EXPECT_EQ(stored.problem.empty(), c.readable) << c.what;
  }
  // Only a strictly higher sequence is written: 6 over a stored 5 is written, 5 or 4 over 5 writes
  // nothing, and nothing is written over an unreadable store, not even 9.
  EXPECT_EQ(SequenceToRecord(5, StoredSequence{}), std::optional<uint64_t>(5));
  EXPECT_EQ(SequenceToRecord(6, StoredSequence{true, 5, L""}), std::optional<uint64_t>(6));
  EXPECT_EQ(SequenceToRecord(5, StoredSequence{true, 5, L""}), std::nullopt);
  EXPECT_EQ(SequenceToRecord(4, StoredSequence{true, 5, L""}), std::nullopt);
  EXPECT_EQ(SequenceToRecord(9, StoredSequence{false, std::nullopt, L"x"}), std::nullopt);
}

TEST(ReleaseSequence, TheRegistryStoreKeepsTheHighestAndRefusesLowerReleases) {
  TestKey key;
  TestFolder dir;
  SetupLog log(dir / L"setup.log");
  ReleaseStatement statement;

  // TestKey deleted the key, so the store starts with nothing recorded.
  EXPECT_FALSE(ReadReleaseSequence(key.path).value.has_value());
  statement.sequence = 20261213;
  EXPECT_TRUE(CheckReleaseSequence(statement, log, key.path));
  EXPECT_TRUE(RecordReleaseSequence(statement, log, key.path));
  EXPECT_EQ(ReadReleaseSequence(key.path).value, std::optional<uint64_t>(20261213));

  // Lower: refused and not recorded; equal: accepted; higher: recorded.
  statement.sequence = 20261201;
  EXPECT_FALSE(CheckReleaseSequence(statement, log, key.path));
  // Recording a lower sequence still succeeds; it writes nothing, and the stored 20261213 is kept.
  EXPECT_TRUE(RecordReleaseSequence(statement, log, key.path));
  EXPECT_EQ(ReadReleaseSequence(key.path).value, std::optional<uint64_t>(20261213));
  statement.sequence = 20261213;
  EXPECT_TRUE(CheckReleaseSequence(statement, log, key.path));
  // The largest 64-bit value must survive the 8-byte little-endian write and the read back.
  statement.sequence = UINT64_MAX;
  EXPECT_TRUE(RecordReleaseSequence(statement, log, key.path));
  EXPECT_EQ(ReadReleaseSequence(key.path).value, std::optional<uint64_t>(UINT64_MAX));

  // A value that is no number stops both: nothing is installed over it or written to it.
  SetRawValue(key.path, REG_SZ, {'9', 0, 0, 0});
  // Any sequence is refused over the planted string value, and recording fails rather than
  // overwrite that value.
  statement.sequence = 1;
  EXPECT_FALSE(CheckReleaseSequence(statement, log, key.path));
  EXPECT_FALSE(RecordReleaseSequence(statement, log, key.path));
  // Exactly three error lines are expected: the refused lower sequence, the refused check over the
  // string value, and the failed record. None of the other calls adds a line that LoggedLines
  // returns.
  EXPECT_EQ(LoggedLines(dir / L"setup.log"),
            (std::vector<std::wstring>{
                L"[ERROR] Package signature check failed: The release statement's sequence "
                L"20261201 is lower than the installed sequence 20261213.",
                L"[ERROR] Package signature check failed: The installed release sequence cannot "
                L"be read: the value ReleaseSequence is not a 64-bit number (REG_QWORD).",
                L"[ERROR] Cannot record the release sequence: the value ReleaseSequence is not a "
                L"64-bit number (REG_QWORD)."}));
}

TEST(ReleaseSequence, TheKeyIsMadeForSystemAndAdministratorsOnly) {
  // The descriptor as Windows parses it: Administrators own it; SYSTEM and Administrators have
  // full control of the key and the keys below; nothing is inherited; no one else is named.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Parsing the string the way Windows does checks what the descriptor actually grants, not only
  // its text.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kReleaseKeySddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  EXPECT_EQ(DescriptorOwner(descriptor), kAdministratorsSid);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // A protected DACL keeps the key from taking entries inherited from its parent.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  ASSERT_TRUE(present && acl);
  // There are exactly two entries, in the string's order: SYSTEM (S-1-5-18), then Administrators
  // (S-1-5-32-544).
  ASSERT_EQ(acl->AceCount, 2);
  const wchar_t* sids[] = {L"S-1-5-18", L"S-1-5-32-544"};
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The flags are container-inherit only: keys created below get the entry too, and the entry
    // itself is not marked as inherited.
    EXPECT_EQ(ace->Header.AceFlags, CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(KEY_ALL_ACCESS));
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
    EXPECT_STREQ(sid, sids[i]);
    LocalFree(sid);
  }
  LocalFree(descriptor);

  // Written into a fresh key: the value is there as a REG_QWORD in the 64-bit view.
  TestKey key;
  std::wstring reason;
  // WriteReleaseSequence creates the key under HKLM with the protected descriptor before it sets
  // the value.
  ASSERT_TRUE(WriteReleaseSequence(7, &reason, key.path)) << reason;
  DWORD type = 0;
  uint64_t value = 0;
  DWORD size = sizeof(value);
  // This flag asks for the 64-bit registry view whatever the test's own bitness; the value must be
  // found there as an 8-byte REG_QWORD.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.path.c_str(), kReleaseSequenceValue,
                         RRF_RT_ANY | 0x00010000 /* RRF_SUBKEY_WOW6464KEY */, &type, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
  EXPECT_EQ(value, 7u);
}
