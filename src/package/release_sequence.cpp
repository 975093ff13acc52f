/*
 * Turns a raw registry read into a StoredSequence and decides whether a newly installed sequence
 * should be written; nothing here touches the registry, so both steps can be tested with plain
 * data.
 */
#include "package/release_sequence.h"

StoredSequence InterpretSequenceValue(bool found, const std::wstring& failure, uint32_t type,
                                      const std::vector<uint8_t>& data) {
  StoredSequence stored;
  if (!failure.empty()) {
    stored.readable = false;
    stored.problem = failure;
    return stored;
  }
  if (!found) return stored;
  if (type != kRegistryQword || data.size() != 8) {
    stored.readable = false;
    stored.problem = L"the value " + std::wstring(kReleaseSequenceValue) +
                     L" is not a 64-bit number (REG_QWORD).";
    return stored;
  }
  uint64_t value = 0;
  // Bytes are taken from last to first, so data[0] ends up as the lowest byte (little-endian).
  for (size_t i = 8; i-- > 0;) value = value << 8 | data[i];
  stored.value = value;
  return stored;
}

std::optional<uint64_t> SequenceToRecord(uint64_t sequence, const StoredSequence& stored) {
  if (!stored.readable) return std::nullopt;
  // An equal stored value is not rewritten.
  if (stored.value && *stored.value >= sequence) return std::nullopt;
  return sequence;
}
