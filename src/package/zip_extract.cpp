#include "package/zip_extract.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <system_error>
#include <vector>

#include "package/disk_space.h"
#include "package/extraction_writer.h"
#include "package/zip_paths.h"
#include "package/zip_reader.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/path.h"
#include "util/tree.h"

namespace fs = std::filesystem;

namespace {

bool Fail(std::wstring* reason, const std::wstring& text) {
  if (reason) *reason = text;
  return false;
}

std::wstring Quoted(const ZipEntry& entry) {
  return L"ZIP entry \"" + FromUtf8(DisplayEntryName(entry.name)) + L"\"";
}

// The entry's path below the destination, or "" when it would not stay below it. The name
// checks already rule that out; this is the last word on the joined path itself.
std::wstring TargetPath(const fs::path& destination, const ZipEntry& entry) {
  std::vector<std::string> components;
  if (!SplitEntryName(entry.name, components)) return L"";
  fs::path target = destination;
  for (const std::string& component : components) target /= FromUtf8(component);
  const fs::path relative = target.lexically_normal().lexically_relative(destination);
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      *relative.begin() == L"..") {
    return L"";
  }
  return target.wstring();
}

}  // namespace

bool ExtractZip(const std::wstring& zipPath, const std::wstring& destination,
                std::wstring* reason) {
  if (!IsRegularFile(zipPath)) return Fail(reason, L"ZIP file does not exist.");
  std::ifstream archive(fs::path(zipPath), std::ios::binary);
  if (!archive.is_open()) return Fail(reason, L"Shell cannot open ZIP archive.");
  return ExtractZipStream(archive, destination, reason);
}

bool ExtractHeldZip(const HeldFile& zip, const std::wstring& destination, std::wstring* reason) {
  const std::unique_ptr<std::streambuf> buffer = ReadHeldFile(zip);
  if (!buffer) return Fail(reason, L"Shell cannot open ZIP archive.");
  std::istream archive(buffer.get());
  return ExtractZipStream(archive, destination, reason);
}

bool ExtractZipStream(std::istream& archive, const std::wstring& destination,
                      std::wstring* reason) {
  EnsureDirectory(destination);
  if (IsLink(destination)) {
    return Fail(reason, L"Destination " + destination + L" is a link; nothing was extracted.");
  }

  ZipDirectory directory;
  std::string error;
  if (!ReadZipDirectory(archive, directory, &error)) {
    return Fail(reason, directory.overBounds ? FromUtf8(error) : L"Shell cannot open ZIP archive.");
  }
  if (directory.entries.empty()) return Fail(reason, L"ZIP archive is empty.");

  // Everything that can be refused is refused before the first byte is written: bad entries,
  // paths this program could not open (nor remove again), names Windows takes for one file.
  if (!CheckZipEntries(archive, directory, &error)) return Fail(reason, FromUtf8(error));
  const fs::path root = fs::path(destination).lexically_normal();
  if (!CheckEntryPlaces(directory, root.wstring(), 0, FoldFileNameCase, &error)) {
    return Fail(reason, FromUtf8(error));
  }
  // Each target is worked out again where it is written: a list of them all would hold a
  // second copy of every name.
  for (const ZipEntry& entry : directory.entries) {
    if (!NamesExtractionFolder(entry) && TargetPath(root, entry).empty()) {
      return Fail(reason, Quoted(entry) + L" has an unsafe name; nothing was extracted.");
    }
  }

  // Entries cannot write more than they declare (ExtractZipEntry refuses it), so the declared
  // total bounds what extraction can put on the disk; the volume keeps its floor free.
  const std::wstring noRoom =
      DiskSpaceProblem(destination, DeclaredUncompressedTotal(directory), L"extract the package");
  if (!noRoom.empty()) return Fail(reason, noRoom);

  // Entries usually come folder by folder: a folder made sure of for one file serves the
  // next ones too. Each file is made in its folder through the folder's handle, never by a
  // path that could be swapped for a link on the way, by the writer thread, which writes the
  // files while the next entries are inflated.
  std::wstring readyFolder;
  std::shared_ptr<void> readyHandle;
  ExtractionWriter writer;
  const auto cannotWrite = [&](size_t index) {
    const ZipEntry& entry = directory.entries[index];
    const std::wstring target =
        NamesExtractionFolder(entry) ? root.wstring() : TargetPath(root, entry);
    return Fail(reason, Quoted(entry) + L" cannot be written to " + target + L".");
  };
  // Ends the extraction at entry `current`: the entry of a file the writer could not write is
  // named, else the current one.
  const auto stopAt = [&](size_t current) {
    const bool written = FinishExtractionWriter(writer);
    return cannotWrite(written ? current : writer.failedEntry);
  };
  for (size_t i = 0; i < directory.entries.size(); ++i) {
    const ZipEntry& entry = directory.entries[i];
    const std::wstring target =
        NamesExtractionFolder(entry) ? root.wstring() : TargetPath(root, entry);
    const std::wstring folder = entry.isDirectory ? target : ParentPath(target);
    if (folder != readyFolder || !readyHandle) {
      readyHandle = OpenFolderBelow(root.wstring(), folder);
      readyFolder = folder;
    }
    if (!readyHandle) return stopAt(i);
    if (entry.isDirectory) continue;
    ExtractionJob begin;
    begin.kind = ExtractionJob::Kind::kBegin;
    begin.entry = i;
    begin.folder = readyHandle;
    begin.folderPath = folder;
    begin.name = fs::path(target).filename().wstring();
    if (!QueueExtractionJob(writer, std::move(begin))) return stopAt(i);
    ZipEntryResult result = ZipEntryResult::kWriteFailed;
    {
      const std::unique_ptr<std::streambuf> buffer = ExtractionDataBuffer(writer);
      std::ostream out(buffer.get());
      result = ExtractZipEntry(archive, entry, out, &error);
      if (out.fail()) result = ZipEntryResult::kWriteFailed;
    }
    ExtractionJob end;
    end.kind =
        result == ZipEntryResult::kOk ? ExtractionJob::Kind::kEnd : ExtractionJob::Kind::kDiscard;
    if (!QueueExtractionJob(writer, std::move(end))) return stopAt(i);
    if (result == ZipEntryResult::kBadEntry) {
      FinishExtractionWriter(writer);
      return Fail(reason, FromUtf8(error));
    }
    if (result != ZipEntryResult::kOk) return stopAt(i);
  }
  if (!FinishExtractionWriter(writer)) return cannotWrite(writer.failedEntry);
  const int32_t filesWritten = writer.filesWritten;

  // Extraction is complete here: no file can appear later, so there is nothing to wait for.
  // A file written is a file in the destination; only without one is the folder walked.
  if (filesWritten <= 0 && CountFilesRecursive(destination) <= 0) {
    return Fail(reason, L"ZIP extraction timed out or produced no files.");
  }
  return true;
}

int32_t CountFilesRecursive(const std::wstring& folder) {
  // Links are not entered, and a link is no ordinary file. A folder that cannot be listed
  // ends the count with what was found before it.
  std::vector<TreeEntry> entries;
  WalkTree(folder, entries);
  int32_t count = 0;
  for (const TreeEntry& entry : entries) {
    if (!entry.isFolder && !entry.isLink) ++count;
  }
  return count;
}
