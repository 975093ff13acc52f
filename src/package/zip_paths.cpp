#include "package/zip_paths.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/encoding.h"
#include "util/path.h"

// Plain standard C++ only: this file also builds natively.

namespace {

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

std::string Quoted(const ZipEntry& entry) {
  return "ZIP entry \"" + DisplayEntryName(entry.name) + "\"";
}

// 64-bit FNV-1a over UTF-16 code units, continued from `hash`.
uint64_t Hash(uint64_t hash, const std::wstring& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    hash ^= static_cast<uint64_t>(text[i]) & 0xFFFF;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

constexpr uint64_t kHashStart = 0xcbf29ce484222325ull;

// One entry's place among the others: the hash of its key, and whether it is a folder.
struct Place {
  uint64_t hash;
  uint32_t index;
  bool isFolder;
};

}  // namespace

std::wstring WindowsEntryKey(const std::string& name, NameCaseFold fold) {
  std::vector<std::string> components;
  if (!SplitEntryName(name, components)) return std::wstring();
  std::wstring key;
  for (const std::string& component : components) {
    std::wstring part = FromUtf8(component);
    // Windows drops trailing dots and blanks from a name: "a.txt." is "a.txt".
    while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
    if (!key.empty()) key += L'\\';
    key += fold(part);
  }
  return key;
}

bool CheckEntryPlaces(const ZipDirectory& directory, const std::wstring& destination,
                      size_t fileReserve, NameCaseFold fold, std::string* error) {
  const size_t maxFile = kMaxFilePathUnits > fileReserve ? kMaxFilePathUnits - fileReserve : 0;
  std::vector<Place> places;
  places.reserve(directory.entries.size());
  std::vector<std::string> components;
  for (size_t i = 0; i < directory.entries.size(); ++i) {
    const ZipEntry& entry = directory.entries[i];
    if (NamesExtractionFolder(entry)) continue;
    if (!SplitEntryName(entry.name, components)) {
      return Fail(error, Quoted(entry) + " has an unsafe name; nothing was extracted.");
    }
    // The path as extraction joins it: the destination, then each component after a "\".
    size_t length = destination.size();
    for (size_t k = 0; k < components.size(); ++k) {
      const size_t units = Utf16Length(components[k]);
      if (units > kMaxComponentUnits) {
        return Fail(error, Quoted(entry) + " has a name component of " + std::to_string(units) +
                               " characters, more than the " + std::to_string(kMaxComponentUnits) +
                               " Windows allows; nothing was extracted.");
      }
      length += 1 + units;
      const bool isFile = !entry.isDirectory && k + 1 == components.size();
      const size_t limit = isFile ? maxFile : kMaxFolderPathUnits;
      if (length > limit) {
        return Fail(error, Quoted(entry) + " would need " + (isFile ? "a file" : "a folder") +
                               " path of " + std::to_string(length) +
                               " characters, more than the " + std::to_string(limit) +
                               " this program can use; nothing was extracted.");
      }
    }
    const std::wstring key = WindowsEntryKey(entry.name, fold);
    places.push_back(
        {Hash(kHashStart, key, 0, key.size()), static_cast<uint32_t>(i), entry.isDirectory});
  }

  // Two entries with one key write one file (the second one's bytes under the first one's
  // name); only folders may share one. Keys are compared whole where their hashes meet.
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });
  const auto clash = [&](uint32_t entry, const char* how, uint32_t other, const char* what) {
    return Fail(error, Quoted(directory.entries[entry]) + how + Quoted(directory.entries[other]) +
                           what + " on Windows; nothing was extracted.");
  };
  for (size_t k = 0; k < places.size(); ++k) {
    for (size_t m = k + 1; m < places.size() && places[m].hash == places[k].hash; ++m) {
      if (places[k].isFolder && places[m].isFolder) continue;
      const ZipEntry& a = directory.entries[places[k].index];
      const ZipEntry& b = directory.entries[places[m].index];
      if (WindowsEntryKey(a.name, fold) == WindowsEntryKey(b.name, fold)) {
        return clash(std::max(places[k].index, places[m].index), " names the same file as ",
                     std::min(places[k].index, places[m].index), "");
      }
    }
  }
  // A file whose key is a folder on the way to another entry.
  for (const Place& place : places) {
    const std::wstring key = WindowsEntryKey(directory.entries[place.index].name, fold);
    uint64_t hash = kHashStart;
    size_t done = 0;
    for (size_t at = key.find(L'\\'); at != std::wstring::npos; at = key.find(L'\\', at + 1)) {
      hash = Hash(hash, key, done, at);
      done = at;
      const auto first =
          std::lower_bound(places.begin(), places.end(), hash,
                           [](const Place& p, uint64_t wanted) { return p.hash < wanted; });
      for (auto it = first; it != places.end() && it->hash == hash; ++it) {
        if (it->isFolder) continue;
        if (WindowsEntryKey(directory.entries[it->index].name, fold) == key.substr(0, at)) {
          return clash(place.index, " needs a folder where ", it->index, " is a file");
        }
      }
    }
  }
  return true;
}
