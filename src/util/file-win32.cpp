#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <ext/stdio_filebuf.h>
#include <vector>

#include "util/access_control.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/file_handles-win32.h"
#include "util/path.h"

namespace {

// What a file made by MakeHeldFile is opened with.
constexpr ACCESS_MASK kNewFileAccess =
    GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Writes straight through a handle, unbuffered: its callers write in large pieces, and a buffer
// of its own (or a C runtime descriptor) per file would cost more than it saves.
class HandleWriter : public std::streambuf {
 public:
  explicit HandleWriter(HANDLE handle) : handle_(handle) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::streamsize>(count - done, 1 << 20));
      DWORD written = 0;
      if (!WriteFile(handle_, data + done, chunk, &written, nullptr) || written == 0) break;
      done += written;
    }
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  HANDLE handle_;
};

// Writes all bytes to an open handle; false on any short or failed write.
bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// The last part of a path.
std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A name beside the target that no other live writer, in this process or another, uses. A
// file of that name can only be left by a killed process that had the same id.
std::wstring TemporaryNameFor(const std::wstring& path) {
  static unsigned counter = 0;
  return JoinPath(ParentPath(path),
                  TemporaryFileName(FileNameOf(path), GetCurrentProcessId(), ++counter));
}

// True when no process with this id runs now.
bool ProcessIsGone(unsigned long processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process != nullptr) {
    CloseHandle(process);
    return false;
  }
  return GetLastError() == ERROR_INVALID_PARAMETER;
}

// Deletes the temporary files of `path` whose writer was killed before it could move them
// into place (its process is gone). A live writer's file, and our own, are left alone.
void RemoveStaleTemporaries(const std::wstring& path) {
  const std::wstring folder = ParentPath(path);
  const std::wstring name = FileNameOf(path);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L".*.tmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    unsigned long processId = 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        IsTemporaryFileOf(found.cFileName, name, &processId) &&
        processId != GetCurrentProcessId() && ProcessIsGone(processId)) {
      DeleteFileW(JoinPath(folder, found.cFileName).c_str());
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// Moves a finished temporary file over the target; on failure the temporary is deleted.
bool MoveIntoPlace(const std::wstring& temporary, const std::wstring& path) {
  if (MoveFileExW(temporary.c_str(), path.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace

bool CopyFileOverwrite(const std::wstring& source, const std::wstring& destination) {
  EnsureDirectory(ParentPath(destination));
  // Stale temporaries are not looked for here: that costs a folder search per file, and a
  // killed copy's leftover holds only package content and never blocks a later copy.
  const std::wstring temporary = TemporaryNameFor(destination);
  // FALSE: a same-named file can only be a dead process's leftover, and is overwritten.
  if (!CopyFileW(source.c_str(), temporary.c_str(), FALSE)) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  return MoveIntoPlace(temporary, destination);
}

std::wstring CurrentExecutablePath() {
  std::vector<wchar_t> buffer(260);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  while (length == buffer.size() && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(buffer.size() * 2);
    length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  return std::wstring(buffer.data(), length);
}

bool WriteTextFile(const std::wstring& path, const std::wstring& text) {
  return WriteTextFileWithAccess(path, text, CreationAccessListFor(FileNameOf(path)));
}

bool WriteTextFileWithAccess(const std::wstring& path, const std::wstring& text,
                             const wchar_t* accessList) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (accessList != nullptr && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                   accessList, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};

  EnsureDirectory(ParentPath(path));
  if (IsDirectory(path)) {
    LocalFree(descriptor);
    return false;
  }
  RemoveStaleTemporaries(path);
  const std::wstring temporary = TemporaryNameFor(path);
  // A same-named file can only be a dead process's leftover (see above). It is deleted, and
  // the file made anew (CREATE_NEW): an existing file would keep its own access list, and one
  // that cannot be deleted must not receive the content.
  DeleteFileW(temporary.c_str());
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            descriptor != nullptr ? &security : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return false;

  const bool written = WriteAll(file, "\xEF\xBB\xBF" + ToUtf8(text)) && FlushFileBuffers(file);
  CloseHandle(file);
  if (!written) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  return MoveIntoPlace(temporary, path);
}

HeldFile::~HeldFile() { ReleaseHeldFile(*this); }

void ReleaseHeldFile(HeldFile& file) {
  if (file.handle && file.handle != INVALID_HANDLE_VALUE) CloseHandle(file.handle);
  file.handle = nullptr;
}

std::optional<uint64_t> HeldFileSize(const HeldFile& file) {
  LARGE_INTEGER size = {};
  if (!file.handle || file.handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(file.handle, &size)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(size.QuadPart);
}

std::unique_ptr<std::streambuf> ReadHeldFile(const HeldFile& file) {
  if (!file.handle || file.handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE own = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, file.handle, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(own, start, nullptr, FILE_BEGIN)) {
    CloseHandle(own);
    return nullptr;
  }
  // The C runtime's descriptor owns the duplicate from here; the buffer closes it.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(own), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(own);
    return nullptr;
  }
  return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(descriptor,
                                                          std::ios::in | std::ios::binary);
}

bool MakeHeldFile(void* folder, const std::wstring& folderPath, const std::wstring& name,
                  HeldFile& file) {
  ReleaseHeldFile(file);
  // Made new: nothing that stood at the name (a link above all) is ever opened through.
  UniqueHandle made = OpenBelow(folder, name, kNewFileAccess, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (!made && GetLastError() == ERROR_ALREADY_EXISTS) {
    TreeEntry there;
    if (!LookUpEntry(folder, folderPath, name, &there)) return false;
    if (there.isLink || there.isFolder) {
      SetLastError(kErrorNotAsListed);
      return false;
    }
    UniqueHandle old =
        OpenListed(folder, there, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!old || !DeleteOpened(old.get())) return false;
    old.reset();
    made = OpenBelow(folder, name, kNewFileAccess, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  }
  if (!made) return false;
  file.handle = made.release();
  return true;
}

std::unique_ptr<std::streambuf> WriteHeldFile(const HeldFile& file) {
  if (!file.handle || file.handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<HandleWriter>(file.handle);
}

bool DeleteHeldFile(HeldFile& file) {
  const bool deleted =
      file.handle && file.handle != INVALID_HANDLE_VALUE && DeleteOpened(file.handle);
  ReleaseHeldFile(file);
  return deleted;
}
