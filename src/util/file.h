// Whole-file text reading and writing, file copies and the running executable's path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

// A file kept open by the program: readable through `handle` (a Windows HANDLE), shared with
// others for reading only, so that while it is held no one can write, rename or delete it.
// Closed when it goes out of scope.
struct HeldFile {
  void* handle = nullptr;

  HeldFile() = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();
};

// Closes the handle (the file stays where it is).
void ReleaseHeldFile(HeldFile& file);

// The held file's size in bytes; absent when it cannot be had.
std::optional<uint64_t> HeldFileSize(const HeldFile& file);

// A stream buffer that reads the held file from its start through a handle of its own to the
// same open file (so no path is opened again); null when the handle cannot be duplicated.
// The buffer's reads move the file position of `file` as well.
std::unique_ptr<std::streambuf> ReadHeldFile(const HeldFile& file);

// Makes the file `name` new in the open folder `folder` (a Windows HANDLE; `folderPath` is its
// path, for lookups), opened relative to that handle and held in `file`, open for writing and
// deleting. An ordinary file already there (read-only too) is deleted through its own handle
// first; a link or a folder there is never opened through, and fails it.
bool MakeHeldFile(void* folder, const std::wstring& folderPath, const std::wstring& name,
                  HeldFile& file);

// A stream buffer that writes the file made by MakeHeldFile through its handle, unbuffered (for
// writers of large pieces); it must not outlive `file`. A write that fails fails the stream.
std::unique_ptr<std::streambuf> WriteHeldFile(const HeldFile& file);

// Deletes the file made by MakeHeldFile through its handle (one that did not come out whole),
// then closes it.
bool DeleteHeldFile(HeldFile& file);

// Copies source over destination (creating its folder), atomically like WriteTextFile: the
// copy goes to a temporary file beside the destination and is then moved over it, so that a
// killed process leaves the old file or the new one, never a part (but may leave its
// temporary file behind). True on success.
bool CopyFileOverwrite(const std::wstring& source, const std::wstring& destination);

// Full path of the running executable, or "" when it cannot be had.
std::wstring CurrentExecutablePath();

// The file's UTF-8 text without a leading byte order mark; absent when it cannot be opened.
std::optional<std::wstring> ReadTextFile(const std::wstring& path);

// ReadTextFile of a file of at most `maxBytes` bytes; `size` gets the file's size whenever it
// could be opened. A larger file is not read: absent, with `size` above `maxBytes`.
std::optional<std::wstring> ReadTextFileUpTo(const std::wstring& path, uint64_t maxBytes,
                                             uint64_t& size);

// Replaces the file with EF BB BF followed by the UTF-8 text, atomically: the new content
// goes to a temporary file in the same folder, is flushed to disk and then moved over the
// target. On any failure the old file stays whole and no temporary file is left.
// Temporary files that a killed earlier writer of the same target left behind are removed
// first: they may hold a whole copy of a secret, and they never block the write.
// The temporary file is created with CreationAccessListFor(the target's name), so a secret
// is never readable by others, not even while it is being written.
bool WriteTextFile(const std::wstring& path, const std::wstring& text);

// WriteTextFile whose temporary file is created with the protected access list `accessList`
// (SDDL; null: the list inherited from the folder). A list that cannot be built writes nothing.
bool WriteTextFileWithAccess(const std::wstring& path, const std::wstring& text,
                             const wchar_t* accessList);

// The most code units a temporary name (TemporaryFileName) adds to its target's name.
inline constexpr size_t kMaxTemporarySuffixUnits = 26;

// The name of the temporary file that WriteTextFile and CopyFileOverwrite use for the file
// `targetName` in process `processId`: "<targetName>.<processId>-<counter>.tmp".
std::wstring TemporaryFileName(const std::wstring& targetName, unsigned long processId,
                               unsigned counter);

// True when `name` has the shape of TemporaryFileName(targetName, ...); gives its process id.
// A number that does not fit a 32-bit process id makes the name none of ours.
bool IsTemporaryFileOf(const std::wstring& name, const std::wstring& targetName,
                       unsigned long* processId);
