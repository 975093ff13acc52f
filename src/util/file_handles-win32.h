// Files and folders opened relative to their folder's handle, never through a link, and
// checked against what a listing of that folder reported: the steps every walk, deletion,
// copy and move below a folder uses, so that nothing listed is ever looked up by its path
// again (a user who can write in the folder could have swapped it for a link meanwhile).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "util/tree.h"

// The error of an entry that is not what its listing showed, or is a link where none may be
// (ERROR_STOPPED_ON_SYMLINK, which the cross compiler's headers name only for newer Windows).
constexpr DWORD kErrorNotAsListed = 681;

// Closes a handle that is neither null nor INVALID_HANDLE_VALUE.
struct HandleCloser {
  void operator()(HANDLE handle) const;
};

// A handle of our own, closed when it goes; null when there is none.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Opens `name` in the folder `folder` (a handle) as itself: a link is opened as the link, never
// followed (NtCreateFile with the folder as RootDirectory and FILE_OPEN_REPARSE_POINT). An empty
// name opens the folder itself again. `disposition` is FILE_OPEN, FILE_CREATE or another NT
// disposition, `options` NT create options (FILE_DIRECTORY_FILE ...). Null on failure, with
// the Windows error in GetLastError; `created` (may be null) tells whether it was made.
UniqueHandle OpenBelow(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                       ULONG disposition, ULONG options, bool* created = nullptr);

// Reads the entries of an open folder ("." and ".." left out), each with its kind and the file
// id the listing reports; paths are made below `folderPath`, relative paths below `relative`.
// False when it cannot be read to its end.
bool ListOpenedFolder(HANDLE folder, const std::wstring& folderPath, const std::wstring& relative,
                      std::vector<TreeEntry>& entries);

// The entry `name` of an open folder as a listing shows it now; false (error
// ERROR_FILE_NOT_FOUND) when there is none, or when the name holds a wildcard.
bool LookUpEntry(HANDLE folder, const std::wstring& folderPath, const std::wstring& name,
                 TreeEntry* entry);

// Opens a listed entry of the open folder `folder` with `access` (a folder also with
// FILE_LIST_DIRECTORY), as itself, and checks that it
// is what was listed: a link only where a link was listed and only as the link itself, never a
// link where a file or folder was listed, the same kind, and the same file id (Wine opens a
// Unix symbolic link's target instead of the link, so only the id shows a swap there). Null
// when it cannot be opened, or (error kErrorNotAsListed) when it is not what was listed.
UniqueHandle OpenListed(HANDLE folder, const TreeEntry& entry, ACCESS_MASK access);

// Opens what stands at `path` the way OpenListed opens a listed entry: relative to the parent
// folder (opened by its path), checked against the parent's listing of that name, which is
// returned in `entry` (with `path` as given). A drive root is opened by its path. Null when nothing
// is there (ERROR_FILE_NOT_FOUND) or it cannot be opened or checked.
UniqueHandle OpenPathChecked(const std::wstring& path, ACCESS_MASK access, TreeEntry* entry);

// True when the path of the open folder, as the system names it now, leads to this very folder
// and not through a link. Wine keeps the path a handle was opened by and renames and deletes
// the entries below the handle by that path, so that a folder swapped for a link after it was
// opened would be acted on through the link; on Windows a handle is the folder wherever it is
// now, and the check holds. False (error kErrorNotAsListed) otherwise.
bool StillAtItsPath(HANDLE folder);

// Deletes what the handle (opened with DELETE and FILE_WRITE_ATTRIBUTES) refers to: a file, an
// empty folder or a link itself; a read-only file too. POSIX semantics where the system has
// them: the name goes at once, even while others hold the file open.
bool DeleteOpened(HANDLE handle);

// Renames what the handle (opened with DELETE) refers to into the open folder `folder` as
// `name`; with `replace`, over an existing file of that name (a link there is replaced itself,
// never followed).
bool RenameOpened(HANDLE handle, HANDLE folder, const std::wstring& name, bool replace);

// Opens the folder `name` in the open folder `parent`, making it when it is missing, never
// through a link: an existing entry is taken only when it is a folder and no link (then
// `isLink` is false), with `access` besides FILE_LIST_DIRECTORY. Null when it cannot be made
// or opened, or is no folder; `isLink` (may be null) tells whether a link stood there.
UniqueHandle OpenOrMakeFolder(HANDLE parent, const std::wstring& parentPath,
                              const std::wstring& name, ACCESS_MASK access, bool* isLink);

// How PlaceFile puts a file in place.
enum class Placement { kCopy, kMove };

// Puts the listed file `entry` of the open folder `sourceFolder` into the open folder
// `targetFolder` as `name`, replacing a file there: moved by one rename through the handle, or
// copied (a move whose rename is refused is copied too) into a temporary file made in
// `targetFolder` and renamed over the name, so that a reader sees the old file or the new one,
// never a part. Fails, with `*linkThere` true, where a link stands at the name.
bool PlaceFile(HANDLE sourceFolder, const TreeEntry& entry, HANDLE targetFolder,
               const std::wstring& name, Placement placement, bool* linkThere);
