/*
 * Opens, lists, deletes, renames and copies files relative to an already open folder handle,
 * through ntdll functions looked up at run time, so that each name is resolved as one entry below
 * that handle and a reparse point is opened as itself, not followed. A listing yields TreeEntry
 * records (name, kind, file id); OpenListed reopens such an entry and checks that the handle shows
 * the same kind and id, failing with kErrorNotAsListed otherwise. Deleting and renaming act on an
 * open handle, never on a path. Shared state: a lazily built table of ntdll functions, a
 * process-wide flag for the missing extended disposition class, an atomic counter for temporary
 * names and a thread-local listing buffer.
 */
#include "util/file_handles-win32.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "util/file.h"
#include "util/path.h"

namespace {

// ntdll is loaded in every process (and is a KnownDLL): its functions are looked up there.
using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                              PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                              ULONG, PVOID, ULONG);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                      FILE_INFORMATION_CLASS);
using NtQueryDirectoryFileFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                                      PIO_STATUS_BLOCK, PVOID, ULONG,
                                                      FILE_INFORMATION_CLASS, BOOLEAN,
                                                      PUNICODE_STRING, BOOLEAN);
using NtQueryInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                        FILE_INFORMATION_CLASS);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

// Each pointer is null when ntdll lacks the function; Available checks all five together.
struct NtFunctions {
  NtCreateFileFunction createFile = nullptr;
  NtSetInformationFileFunction setInformationFile = nullptr;
  NtQueryDirectoryFileFunction queryDirectoryFile = nullptr;
  NtQueryInformationFileFunction queryInformationFile = nullptr;
  RtlNtStatusToDosErrorFunction statusToError = nullptr;
};

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  // Goes through void* because FARPROC does not convert directly to another function pointer type;
  // null when the name is not exported.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const NtFunctions& Nt() {
  // Built once, on first use, by a function-local static, so concurrent first calls see one table;
  // GetModuleHandleW only finds ntdll and takes no reference.
  static const NtFunctions functions = [] {
    NtFunctions found;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Without ntdll every pointer stays null, and Available then fails every call.
    if (ntdll == nullptr) return found;
    found.createFile = Lookup<NtCreateFileFunction>(ntdll, "NtCreateFile");
    found.setInformationFile = Lookup<NtSetInformationFileFunction>(ntdll, "NtSetInformationFile");
    found.queryDirectoryFile = Lookup<NtQueryDirectoryFileFunction>(ntdll, "NtQueryDirectoryFile");
    found.queryInformationFile =
        Lookup<NtQueryInformationFileFunction>(ntdll, "NtQueryInformationFile");
    found.statusToError = Lookup<RtlNtStatusToDosErrorFunction>(ntdll, "RtlNtStatusToDosError");
    return found;
  }();
  return functions;
}

// OpenBelow, LookUpEntry, DeleteOpened and RenameOpened call this before touching any function of
// the table; it sets ERROR_PROC_NOT_FOUND on failure.
bool Available() {
  const NtFunctions& nt = Nt();
  if (nt.createFile && nt.setInformationFile && nt.queryDirectoryFile && nt.queryInformationFile &&
      nt.statusToError) {
    return true;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return false;
}

// Sets the Windows error of an NT status; false.
bool FailWith(NTSTATUS status) {
  // Uses statusToError without checking it, so it may only be reached after Available succeeded.
  // Returning false lets callers write "return FailWith(status)".
  SetLastError(Nt().statusToError(status));
  return false;
}

// Information classes of NtSetInformationFile and NtQueryDirectoryFile by number: the
// headers of the cross compiler name only some of them.
const auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
const auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
const auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
const auto kFileIdBothDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(37);
// Unlike class 13, which takes one BOOLEAN, this class takes a ULONG of the flags below.
const auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);

// Flags of FileDispositionInformationEx; DeleteOpened sets all three together.
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

// LookUpEntry reads the first two as "not found"; DeleteOpened uses the last four to choose
// between falling back and failing.
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);

// FILE_RENAME_INFORMATION as ntdll takes it.
struct RenameInformation {
  // Set from the `replace` argument of RenameOpened.
  BOOLEAN replaceIfExists;
  // The folder that `fileName` is taken relative to.
  HANDLE rootDirectory;
  // In bytes, not code units.
  ULONG fileNameLength;
  // Really as long as fileNameLength says: RenameOpened sizes the buffer with offsetof plus the
  // name's bytes, and no terminator follows.
  WCHAR fileName[1];
};

// Whether this system deletes with FileDispositionInformationEx (Windows 10 1709 and later;
// not Wine 8): known after the first deletion.
std::atomic<bool> dispositionExMissing{false};

// A single name that NtCreateFile takes as one entry of the folder, nothing more.
bool IsSingleName(const std::wstring& name) {
  // UNICODE_STRING lengths are USHORT bytes: 32766 units are 65532 bytes, the most that fits. An
  // empty name passes here (OpenBelow uses it for the folder itself); LookUpEntry and RenameOpened
  // refuse it separately.
  return name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos &&
         name.size() < 32767;
}

// What a handle refers to, as the handle shows it.
struct OpenedFacts {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  unsigned long long fileId = 0;
};

// Two small queries, each answered from the file system alone (GetFileInformationByHandle
// asks for more, under Wine even for the file's name).
bool FactsOf(HANDLE handle, OpenedFacts* facts) {
  // Attributes and reparse tag in one query; the file id comes from the internal information class
  // below.
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))) return false;
  LARGE_INTEGER id = {};
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status =
      Nt().queryInformationFile(handle, &io, &id, sizeof(id), kFileInternalInformation);
  if (!NT_SUCCESS(status)) return FailWith(status);
  facts->attributes = tag.FileAttributes;
  // The tag means something only on a reparse point; otherwise it is kept 0, which IsWhatWasListed
  // reads as "no link".
  facts->reparseTag = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
  facts->fileId = static_cast<unsigned long long>(id.QuadPart);
  return true;
}

// True when the opened handle is the entry that was listed (see OpenListed).
bool IsWhatWasListed(const TreeEntry& entry, const OpenedFacts& opened) {
  const bool reparse = (opened.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Only a handle with a tag is the link itself; Wine opens a Unix link's target (tag 0).
  const bool link = reparse && opened.reparseTag != 0;
  // A listing marks any reparse point as a link. Cases: listed link opened with a tag passes; a
  // listed ordinary entry that opens as any reparse point is refused; a listed link that opens
  // without a tag (its target) is refused.
  if (entry.isLink != link || (!entry.isLink && reparse)) return false;
  if (entry.isFolder != ((opened.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) return false;
  // A file system without file ids lists 0; the checks above are all it allows then.
  return entry.fileId == 0 || entry.fileId == opened.fileId;
}

// The entry a directory record describes.
TreeEntry EntryOf(const FILE_ID_BOTH_DIR_INFO& record, const std::wstring& folderPath,
                  const std::wstring& relative) {
  TreeEntry entry;
  // The name length is in bytes and the name has no terminator.
  entry.name.assign(record.FileName, record.FileNameLength / sizeof(WCHAR));
  entry.path = JoinPath(folderPath, entry.name);
  entry.relative = JoinPath(relative, entry.name);
  entry.isFolder = (record.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Any reparse point counts as a link here, whatever its tag.
  entry.isLink = (record.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry.isReadOnly = (record.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // 0 where the file system gives no ids; IsWhatWasListed then skips the id comparison.
  entry.fileId = static_cast<unsigned long long>(record.FileId.QuadPart);
  return entry;
}

// Clears the read-only attribute through the handle (opened with FILE_WRITE_ATTRIBUTES);
// false when it was not set or cannot be cleared.
bool ClearReadOnly(HANDLE handle) {
  FILE_BASIC_INFO basic = {};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    // False when the attribute was not set, so DeleteOpened does not retry a deletion that failed
    // for another reason.
    return false;
  }
  basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
  // In FILE_BASIC_INFO, 0 attributes means "leave unchanged", so a file with no other attribute
  // needs FILE_ATTRIBUTE_NORMAL for the flag to be cleared at all.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;  // 0: left as they are
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic)) != 0;
}

// Copies the bytes of one open file into another; false on any failed read or write.
bool CopyBytes(HANDLE from, HANDLE to) {
  // One 1 MiB buffer per copy, on the heap.
  std::vector<char> buffer(1u << 20);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return false;
    }
    // A synchronous read returns 0 bytes only at the end of the file.
    if (read == 0) return true;
    DWORD written = 0;
    // A short write fails the copy; it is not retried.
    if (!WriteFile(to, buffer.data(), read, &written, nullptr) || written != read) return false;
  }
}

// Copies the listed file into a new temporary file in `targetFolder`, then renames that over
// the file's name.
bool CopyListed(HANDLE sourceFolder, const TreeEntry& entry, HANDLE targetFolder,
                const std::wstring& name) {
  // Opened through OpenListed, so a source swapped since it was listed is refused.
  UniqueHandle source = OpenListed(sourceFolder, entry, FILE_READ_DATA);
  if (!source) return false;
  // Atomic because copies may run on several threads; it only keeps names apart within this
  // process id.
  static std::atomic<unsigned> counter{0};
  UniqueHandle temporary;
  // A name taken already can only be a killed process's leftover: the next one is tried.
  for (int attempt = 0; attempt < 16 && !temporary; ++attempt) {
    const std::wstring temporaryName = TemporaryFileName(name, GetCurrentProcessId(), ++counter);
    temporary = OpenBelow(targetFolder, temporaryName,
                          FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE,
                          FILE_CREATE, FILE_NON_DIRECTORY_FILE);
    if (!temporary && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  if (!temporary) return false;
  FILE_BASIC_INFO times = {};
  bool placed = CopyBytes(source.get(), temporary.get());
  if (placed && GetFileInformationByHandleEx(source.get(), FileBasicInfo, &times, sizeof(times))) {
    FILE_BASIC_INFO written = {};
    // Only the modification time is carried over; setting it may fail without failing the copy.
    written.LastWriteTime = times.LastWriteTime;  // the rest (0) stays as it is
    SetFileInformationByHandle(temporary.get(), FileBasicInfo, &written, sizeof(written));
  }
  // The rename replaces whatever file holds the name. On any failure the temporary file is deleted
  // through its handle, so none is left behind.
  placed = placed && RenameOpened(temporary.get(), targetFolder, name, true);
  if (!placed) DeleteOpened(temporary.get());
  return placed;
}

}  // namespace

void HandleCloser::operator()(HANDLE handle) const {
  // Both null and INVALID_HANDLE_VALUE count as "no handle", since Nt functions and CreateFileW
  // fail with different values.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

UniqueHandle OpenBelow(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                       ULONG disposition, ULONG options, bool* created) {
  if (!Available()) return nullptr;
  // An empty name opens `folder` itself, which LookUpEntry uses to get a fresh handle on it.
  if (!name.empty() && !IsSingleName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  // Lengths in bytes, without the terminator.
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE handle = nullptr;
  // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT makes the handle synchronous, as ReadFile and
  // WriteFile with no OVERLAPPED need. FILE_OPEN_REPARSE_POINT opens a link itself instead of its
  // target.
  const NTSTATUS status = Nt().createFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    FailWith(status);
    return nullptr;
  }
  // Tells a fresh file (FILE_CREATE or FILE_OPEN_IF) from one that was there; set only on success.
  if (created) *created = io.Information == FILE_CREATED;
  return UniqueHandle(handle);
}

bool ListOpenedFolder(HANDLE folder, const std::wstring& folderPath, const std::wstring& relative,
                      std::vector<TreeEntry>& entries) {
  // Static and thread-local so each thread reuses one 64 KiB buffer; records need 8-byte
  // alignment. EntryOf copies everything out before the next read.
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  // The restart class rewinds the handle, so the listing starts at the first entry even when the
  // handle was read before.
  FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
  bool first = true;
  while (GetFileInformationByHandleEx(folder, next, buffer, sizeof(buffer))) {
    next = FileIdBothDirectoryInfo;
    first = false;
    for (size_t at = 0;;) {
      const auto& record = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::wstring_view name(record.FileName, record.FileNameLength / sizeof(WCHAR));
      // Entries are appended: `entries` is not cleared, and on failure it may hold part of a
      // listing.
      if (name != L"." && name != L"..") entries.push_back(EntryOf(record, folderPath, relative));
      // Records in one read are chained by NextEntryOffset; 0 marks the last.
      if (record.NextEntryOffset == 0) break;
      at += record.NextEntryOffset;
    }
  }
  // Only a folder without even "." and ".." (a drive root) has nothing on the first read.
  const DWORD error = GetLastError();
  return error == ERROR_NO_MORE_FILES || (first && error == ERROR_FILE_NOT_FOUND);
}

bool LookUpEntry(HANDLE folder, const std::wstring& folderPath, const std::wstring& name,
                 TreeEntry* entry) {
  if (!Available()) return false;
  // Wildcards are refused so that the pattern matches only the exact name (case-insensitively).
  if (!IsSingleName(name) || name.empty() || name.find_first_of(L"*?<>\"") != std::wstring::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // A search pattern holds only for the first read of a handle: a fresh handle on the folder.
  UniqueHandle search = OpenBelow(folder, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!search) return false;
  UNICODE_STRING pattern;
  pattern.Buffer = const_cast<wchar_t*>(name.c_str());
  pattern.Length = pattern.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  // Room for one record with a name of up to about 512 code units.
  alignas(8) unsigned char buffer[sizeof(FILE_ID_BOTH_DIR_INFO) + 512 * sizeof(WCHAR)];
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status =
      Nt().queryDirectoryFile(search.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
                              kFileIdBothDirectoryInformation, TRUE, &pattern, TRUE);
  if (status == kStatusNoSuchFile || status == kStatusNoMoreFiles) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!NT_SUCCESS(status)) return FailWith(status);
  *entry = EntryOf(*reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer), folderPath, L"");
  // Relative to `folder` itself: just the name.
  entry->relative = entry->name;
  return true;
}

UniqueHandle OpenListed(HANDLE folder, const TreeEntry& entry, ACCESS_MASK access) {
  // A link gets neither directory option, so a link to a folder and a link to a file both open, as
  // themselves.
  const ULONG options = entry.isLink     ? 0
                        : entry.isFolder ? FILE_DIRECTORY_FILE
                                         : FILE_NON_DIRECTORY_FILE;
  const ACCESS_MASK list = entry.isFolder && !entry.isLink ? FILE_LIST_DIRECTORY : 0;
  UniqueHandle handle =
      OpenBelow(folder, entry.name, access | list | FILE_READ_ATTRIBUTES, FILE_OPEN, options);
  if (!handle) return nullptr;
  OpenedFacts facts;
  if (!FactsOf(handle.get(), &facts)) return nullptr;
  if (!IsWhatWasListed(entry, facts)) {
    SetLastError(kErrorNotAsListed);
    // The mismatching handle is closed as `handle` goes out of scope.
    return nullptr;
  }
  return handle;
}

UniqueHandle OpenPathChecked(const std::wstring& path, ACCESS_MASK access, TreeEntry* entry) {
  // This call returns the size needed, terminator included; the next returns the length without
  // it, so a result not below the size means the path grew between the calls.
  DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return nullptr;
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (length == 0 || length >= full.size()) return nullptr;
  full.resize(length);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  const size_t slash = full.find_last_of(L"\\/");
  std::wstring parent = slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
  const std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
  // "C:" alone names the drive's current folder, so it becomes "C:\". Example: "C:\data" gives
  // parent "C:" then "C:\", name "data"; "C:\" gives name "" and takes the root branch.
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';

  *entry = TreeEntry();
  if (name.empty() || parent.empty()) {
    // A drive root: nobody can swap it, and it has no parent to look it up in.
    HANDLE root = CreateFileW(full.c_str(), access | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (root == INVALID_HANDLE_VALUE) return nullptr;
    entry->path = path;
    entry->name = full;
    entry->isFolder = true;
    return UniqueHandle(root);
  }
  // The parent is taken as the caller names it; what stands at the path below it is checked.
  UniqueHandle folder(CreateFileW(parent.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.get() == INVALID_HANDLE_VALUE) {
    // CreateFileW fails with INVALID_HANDLE_VALUE, not null; the value is let go rather than held.
    folder.release();
    return nullptr;
  }
  if (!LookUpEntry(folder.get(), parent, name, entry)) return nullptr;
  entry->path = path;
  // `path` keeps the caller's form; `relative` is emptied, as the entry is not part of a tree
  // walk.
  entry->relative.clear();
  return OpenListed(folder.get(), *entry, access);
}

bool StillAtItsPath(HANDLE folder) {
  std::vector<wchar_t> path(MAX_PATH + 1);
  DWORD length = GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // With a buffer too small, the call returns the size needed, terminator included.
  if (length >= path.size()) {
    path.resize(length + 1);
    length = GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= path.size()) return false;
  // Reopens the final path without following a reparse point, so a link that now stands there
  // shows up as one.
  UniqueHandle there(CreateFileW(
      path.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (there.get() == INVALID_HANDLE_VALUE) {
    there.release();
    return false;
  }
  OpenedFacts self;
  OpenedFacts atPath;
  // The handle and what now stands at its path must have the same id and attributes, and neither
  // may be a reparse point.
  const bool same = FactsOf(folder, &self) && FactsOf(there.get(), &atPath) &&
                    self.fileId == atPath.fileId && self.attributes == atPath.attributes &&
                    (atPath.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!same) SetLastError(kErrorNotAsListed);
  return same;
}

bool DeleteOpened(HANDLE handle) {
  if (!Available()) return false;
  IO_STATUS_BLOCK io = {};
  // Skipped for good once this process has seen that the class does not exist.
  if (!dispositionExMissing) {
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    const NTSTATUS status =
        Nt().setInformationFile(handle, &io, &flags, sizeof(flags), kFileDispositionInformationEx);
    if (NT_SUCCESS(status)) return true;
    if (status == kStatusNotImplemented || status == kStatusInvalidInfoClass) {
      // The class itself is missing: every later deletion goes straight to the older class.
      dispositionExMissing = true;
    } else if (status != kStatusInvalidParameter && status != kStatusNotSupported) {
      // Flags this system or volume does not know fall back below; anything else is final.
      return FailWith(status);
    }
  }
  // The older class has no flag to ignore read-only, so a read-only file fails here; the attribute
  // is cleared once and the deletion retried. The handle needs DELETE, and FILE_WRITE_ATTRIBUTES
  // for clearing.
  BOOLEAN deleteFile = TRUE;
  NTSTATUS status = Nt().setInformationFile(handle, &io, &deleteFile, sizeof(deleteFile),
                                            kFileDispositionInformation);
  if (!NT_SUCCESS(status) && ClearReadOnly(handle)) {
    status = Nt().setInformationFile(handle, &io, &deleteFile, sizeof(deleteFile),
                                     kFileDispositionInformation);
  }
  return NT_SUCCESS(status) || FailWith(status);
}

bool RenameOpened(HANDLE handle, HANDLE folder, const std::wstring& name, bool replace) {
  if (!Available()) return false;
  // The handle needs DELETE access; `name` is taken relative to `folder`, which may differ from
  // the file's current folder.
  if (!IsSingleName(name) || name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  // The buffer holds the fixed fields and the name's bytes, no terminator.
  std::vector<unsigned char> buffer(offsetof(RenameInformation, fileName) + nameBytes);
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  rename->replaceIfExists = replace ? TRUE : FALSE;
  rename->rootDirectory = folder;
  rename->fileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(rename->fileName, name.data(), nameBytes);
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = Nt().setInformationFile(
      handle, &io, rename, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
  return NT_SUCCESS(status) || FailWith(status);
}

UniqueHandle OpenOrMakeFolder(HANDLE parent, const std::wstring& parentPath,
                              const std::wstring& name, ACCESS_MASK access, bool* isLink) {
  if (isLink) *isLink = false;
  // Creating first means nothing that stood at the name is opened unless the create reports it as
  // already there.
  UniqueHandle made = OpenBelow(parent, name, access | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_CREATE, FILE_DIRECTORY_FILE);
  // A new folder, or an error other than "already there", is returned as it is.
  if (made || GetLastError() != ERROR_ALREADY_EXISTS) return made;
  // Something stands there: taken only as the folder a listing shows, never as a link.
  TreeEntry there;
  if (!LookUpEntry(parent, parentPath, name, &there)) return nullptr;
  if (there.isLink) {
    if (isLink) *isLink = true;
    SetLastError(kErrorNotAsListed);
    return nullptr;
  }
  // An ordinary file there gives ERROR_DIRECTORY.
  if (!there.isFolder) {
    SetLastError(ERROR_DIRECTORY);
    return nullptr;
  }
  // Opened through OpenListed, so a folder swapped since the lookup is refused.
  return OpenListed(parent, there, access | FILE_LIST_DIRECTORY);
}

bool PlaceFile(HANDLE sourceFolder, const TreeEntry& entry, HANDLE targetFolder,
               const std::wstring& name, Placement placement, bool* linkThere) {
  *linkThere = false;
  // A failed move (open or rename) is not final: it falls through to the copy below.
  if (placement == Placement::kMove) {
    UniqueHandle file = OpenListed(sourceFolder, entry, DELETE);
    if (file && RenameOpened(file.get(), targetFolder, name, true)) return true;
  }
  // Refused: where a link stands at the name (a folder link cannot be replaced by a rename)
  // nothing is placed; otherwise the file is copied.
  TreeEntry there;
  // A failed lookup, as when nothing stands at the name, goes on to the copy; so does any entry
  // there that is not a link.
  if (LookUpEntry(targetFolder, L"", name, &there) && there.isLink) {
    *linkThere = true;
    SetLastError(kErrorNotAsListed);
    return false;
  }
  return CopyListed(sourceFolder, entry, targetFolder, name);
}
