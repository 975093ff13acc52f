// Link-safe walks of folder trees. A link (any reparse point: symbolic link, junction, mount
// point) is an entry of its own: it is listed, but never entered, and nothing is deleted or
// written through it.
#pragma once

#include <string>
#include <vector>

// One entry of a folder as listed, links not followed.
struct TreeEntry {
  std::wstring path;        // full path
  std::wstring relative;    // path below the walked root
  std::wstring name;        // last component
  bool isFolder = false;    // a folder, or a link to one
  bool isLink = false;      // a link (to a folder or a file): never entered
  bool isReadOnly = false;  // carries the read-only attribute
};

// The folder's entries ("." and ".." left out). False when it cannot be listed, or is itself a
// link (a link is never listed through).
bool ListFolder(const std::wstring& folder, std::vector<TreeEntry>& entries);

// Every entry below root, depth-first in the order the platform lists each folder, each
// folder's entries right after the folder itself (so the list read backwards goes bottom-up);
// links are listed and never entered. False when root is a link, or root or a folder below it
// cannot be listed (`entries` then holds what was found before).
bool WalkTree(const std::wstring& root, std::vector<TreeEntry>& entries);

// The first path from root's child down to `path` that is a link, or "" when none is; root
// itself is not looked at. `path` must lie below root (compared without case).
std::wstring FirstLinkBelow(const std::wstring& root, const std::wstring& path);

// Creates `folder` and its missing parents below root, never through a link: false when root
// or a folder on the way is a link or not a folder, and then nothing is created below it.
bool EnsureFolderBelow(const std::wstring& root, const std::wstring& folder);
