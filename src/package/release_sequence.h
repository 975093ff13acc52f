// The highest release sequence installed on this machine, kept where only administrators can
// write and no package can reach: the REG_QWORD value "ReleaseSequence" of
// HKLM\SOFTWARE\Orvane\Setup (64-bit view), the key made readable and writable by SYSTEM and
// Administrators only. A release whose statement carries a lower sequence is never installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where the sequence is kept, below HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kReleaseKeyPath[] = L"SOFTWARE\\Orvane\\Setup";
inline constexpr wchar_t kReleaseSequenceValue[] = L"ReleaseSequence";

// The owner and protected access list of the keys the program creates on the way (Orvane,
// then Setup): Administrators own them; SYSTEM and Administrators have full control, for the
// key and the keys below it; no one else has any entry.
inline constexpr wchar_t kReleaseKeySddl[] = L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// The registry's type number of a 64-bit little-endian value (REG_QWORD).
inline constexpr uint32_t kRegistryQword = 11;

// What the store holds: nothing yet, a sequence, or something that cannot be taken as one.
struct StoredSequence {
  bool readable = true;           // false: the value exists but cannot be used (see `problem`)
  std::optional<uint64_t> value;  // absent: no release recorded yet
  std::wstring problem;
};

// The meaning of a registry read: `found` false (the key or value does not exist) is "nothing
// yet"; a REG_QWORD of exactly 8 bytes is its number; any other type or size, or a read that
// failed for another reason (`failure` not empty), is unreadable.
StoredSequence InterpretSequenceValue(bool found, const std::wstring& failure, uint32_t type,
                                      const std::vector<uint8_t>& data);

// The sequence to write after `sequence` was installed: it when higher than the stored one (or
// none is stored), else absent (the store keeps the highest). Nothing is written over an
// unreadable value.
std::optional<uint64_t> SequenceToRecord(uint64_t sequence, const StoredSequence& stored);

// Reads the store at `keyPath` below HKEY_LOCAL_MACHINE.
StoredSequence ReadReleaseSequence(const std::wstring& keyPath = kReleaseKeyPath);

// Writes `sequence` to the store at `keyPath`, creating each missing key on the way with
// kReleaseKeySddl; false with the reason on failure.
bool WriteReleaseSequence(uint64_t sequence, std::wstring* reason,
                          const std::wstring& keyPath = kReleaseKeyPath);
