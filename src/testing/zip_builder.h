// ZIP archives built in memory for tests: stored entries with any names, and directories of a
// chosen size, byte for byte as the format lays them out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zip_builder {

inline void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

inline void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// One central directory header; `extra` and `comment` are appended as they are.
inline void CentralHeader(std::string& out, const std::string& name, uint32_t crc, uint32_t size,
                          uint32_t localOffset, const std::string& comment = "") {
  Put32(out, 0x02014b50);
  Put16(out, 20);      // made by
  Put16(out, 20);      // needed
  Put16(out, 0x0800);  // UTF-8 names
  Put16(out, 0);       // stored
  Put32(out, 0);       // time and date
  Put32(out, crc);
  Put32(out, size);
  Put32(out, size);
  Put16(out, static_cast<uint32_t>(name.size()));
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(comment.size()));
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  Put32(out, 0);  // external attributes
  Put32(out, localOffset);
  out += name;
  out += comment;
}

inline void EndRecord(std::string& out, uint32_t count, uint32_t directorySize,
                      uint32_t directoryOffset) {
  Put32(out, 0x06054b50);
  Put32(out, 0);
  Put16(out, count > 0xFFFF ? 0xFFFF : count);
  Put16(out, count > 0xFFFF ? 0xFFFF : count);
  Put32(out, directorySize);
  Put32(out, directoryOffset);
  Put16(out, 0);
}

// A stored archive of these members (name, bytes); a name ending in "/" is a folder entry.
// More than 65,535 entries get a ZIP64 end record.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, directory;
  for (const auto& [name, data] : members) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0x0800);
    Put16(out, 0);
    Put32(out, 0);
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(data.size()));
    Put32(out, static_cast<uint32_t>(data.size()));
    Put16(out, static_cast<uint32_t>(name.size()));
    Put16(out, 0);
    out += name;
    out += data;
    CentralHeader(directory, name, crc, static_cast<uint32_t>(data.size()), offset);
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory;
  const uint64_t count = members.size();
  if (count > 0xFFFF) {
    const uint64_t zip64End = out.size();
    Put32(out, 0x06064b50);
    Put32(out, 44);
    Put32(out, 0);
    Put32(out, 45 | (45 << 16));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(count));
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(count));
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, 0);
    Put32(out, directoryOffset);
    Put32(out, 0);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(zip64End));
    Put32(out, 0);
    Put32(out, 1);
  }
  EndRecord(out, static_cast<uint32_t>(count > 0xFFFF ? 0xFFFF : count),
            static_cast<uint32_t>(directory.size()), directoryOffset);
  return out;
}

// A real file entry "first.txt", then `count` folder entries ("dir-<n>/...", 12 bytes) whose
// comments make the central directory exactly `directorySize` bytes (each header at most
// 65,593); the folders have no local header (none is read for a folder entry).
inline std::string LargeDirectoryZip(uint32_t count, uint32_t directorySize) {
  std::string out = StoredZip({{"first.txt", "first\n"}});
  const uint32_t firstDirectory = static_cast<uint32_t>(out.find("PK\x01\x02"));
  std::string directory = out.substr(firstDirectory, out.size() - 22 - firstDirectory);
  out.resize(firstDirectory);
  const uint32_t rest = directorySize - static_cast<uint32_t>(directory.size());
  for (uint32_t n = 0; n < count; ++n) {
    std::string name = "dir-" + std::to_string(n) + "/";
    name.resize(12, '_');
    name.back() = '/';
    const uint32_t header = rest / count + (n + 1 == count ? rest % count : 0);
    CentralHeader(directory, name, 0, 0, 0, std::string(header - 46 - name.size(), 'c'));
  }
  out += directory;
  EndRecord(out, count + 1, static_cast<uint32_t>(directory.size()), firstDirectory);
  return out;
}

}  // namespace zip_builder
