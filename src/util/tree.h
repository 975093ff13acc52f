// Link-safe walks of folder trees. A link (any reparse point: symbolic link, junction, mount
// point) is an entry of its own: it is listed, but never entered, and nothing is deleted or
// written through it. Every walk, deletion, copy and move below a folder works on handles:
// each entry is opened relative to its folder's handle as itself (a link as the link), checked
// against the folder's listing, and acted on through that handle, never by its path again. An
// entry swapped after the listing (a folder replaced by a link, say) ends the step with false.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One entry of a folder as listed, links not followed.
struct TreeEntry {
  std::wstring path;              // full path
  std::wstring relative;          // path below the walked root
  std::wstring name;              // last component
  bool isFolder = false;          // a folder, or a link to one
  bool isLink = false;            // a link (to a folder or a file): never entered
  bool isReadOnly = false;        // carries the read-only attribute
  unsigned long long fileId = 0;  // the file id the listing reported (0: none)
};

// Called by every walk right after it listed a folder (or, for TransferTree, opened a folder it
// will place entries in, with nothing listed) and before it opens or acts on anything in it:
// lets a test change the tree in between, as a local user could. Null (the default) outside
// tests.
using TreeListedHook = void (*)(const std::wstring& folder, const std::vector<TreeEntry>& listed);

// Sets the hook; null removes it.
void SetTreeListedHook(TreeListedHook hook);

// The folder's entries ("." and ".." left out). False when it cannot be listed, or is itself a
// link (a link is never listed through).
bool ListFolder(const std::wstring& folder, std::vector<TreeEntry>& entries);

// Every entry below root, depth-first in the order the platform lists each folder, each
// folder's entries right after the folder itself (so the list read backwards goes bottom-up);
// links are listed and never entered. False when root is a link, or root or a folder below it
// cannot be listed or was swapped after its listing (`entries` then holds what was found
// before).
bool WalkTree(const std::wstring& root, std::vector<TreeEntry>& entries);

// The first path from root's child down to `path` that is a link, or "" when none is; root
// itself is not looked at. `path` must lie below root (compared without case).
std::wstring FirstLinkBelow(const std::wstring& root, const std::wstring& path);

// Creates `folder` and its missing parents below root, never through a link: false when root
// or a folder on the way is a link or not a folder, and then nothing is created below it.
bool EnsureFolderBelow(const std::wstring& root, const std::wstring& folder);

// EnsureFolderBelow, keeping the folder open (a Windows HANDLE, closed with the last copy) to
// make files in it; null when EnsureFolderBelow would be false.
std::shared_ptr<void> OpenFolderBelow(const std::wstring& root, const std::wstring& folder);

// Deletes each entry of `folder` whose name is not in `keep` (ASCII case folded), each the way
// RemoveTree deletes a path, in listing order. False at the first entry that cannot be deleted
// (`failed` = its path), or when the folder is a link (`failed` = the folder) or cannot be
// listed (`failed` empty); what was deleted stays deleted.
bool RemoveFolderEntries(const std::wstring& folder, const std::vector<std::wstring>& keep,
                         std::wstring* failed);

// Where each file of a tree goes, worked out before anything is written: the folders to make
// below `target` (each after its parent) and each file's source and place; for a move, the
// folders that go over whole; with the handles that the later steps act through (shared: a
// plan may be copied).
struct TransferPlan {
  // A file, or a folder that goes whole, and its place.
  struct File {
    std::wstring source;
    std::wstring target;
    TreeEntry entry;          // as listed in its source folder
    size_t sourceFolder = 0;  // in sourceFolders
    size_t targetFolder = 0;  // 0: target, i + 1: folders[i]
  };
  std::wstring target;
  std::vector<std::wstring> folders;
  std::vector<File> files;
  // Moved by one rename each, with everything below them: folders whose place in the target
  // holds nothing and below which nothing was left out (no link, nothing skipped). Neither
  // their entries nor handles below them are in the plan: a folder with open handles below
  // it cannot be renamed on Windows.
  std::vector<File> wholeFolders;
  // A folder of the source swapped for the installed folder at its place, which holds nothing
  // that the source does not (each entry a file the source has, or a folder that goes whole or
  // is swapped itself): the installed one is renamed aside into the source's folder, checked to
  // hold still only what the plan saw, and the source's renamed into its place.
  struct Swap {
    File folder;
    TreeEntry installed;                                       // as the target's listing showed it
    std::vector<std::pair<std::wstring, bool>> installedTree;  // lower case, below it: a folder?
  };
  std::vector<Swap> swappedFolders;
  std::vector<size_t> folderParents;                 // of folders[i]: 0 target, j + 1 folders[j]
  std::vector<std::shared_ptr<void>> sourceFolders;  // open while the plan lives
  std::vector<std::shared_ptr<void>> targetFolders;  // made by MakePlannedTreeFolders
};

// How PlacePlannedFiles puts each file in place.
enum class TreeTransfer { kCopy, kMove };

// Works out how the tree below source goes over target, writing nothing: the walk of source on
// handles (its folders stay open in the plan), entries for which `skip` is true left out, and
// everything below a skipped folder. For a move, a folder with nothing at its place in the
// target and nothing left out below it goes whole (TransferPlan::wholeFolders), and one whose
// place holds a folder of nothing but what it brings itself is swapped for it
// (TransferPlan::swappedFolders). Links are never
// followed: one in the source is left out; one in the target where the transfer would write (target
// itself included) ends the plan with false and its path in `linkInTarget` (may be null). False too
// when source is no folder, or a folder cannot be listed or was swapped after its listing.
bool PlanTreeTransfer(const std::wstring& source, const std::wstring& target, TreeTransfer transfer,
                      const std::function<bool(const TreeEntry&)>& skip, TransferPlan& plan,
                      std::wstring* linkInTarget);

// Makes target (with its parents) and the plan's folders, each made or opened below its
// parent's handle, never through a link (one found ends it with its path in `linkInTarget`);
// the plan keeps them open for PlacePlannedFiles.
bool MakePlannedTreeFolders(TransferPlan& plan, std::wstring* linkInTarget);

// Puts each planned file in place through the plan's handles: moved by one rename (copied where
// the rename is refused), or copied; either way atomically, replacing a file there. A folder
// that goes whole is renamed into place, a swapped one renamed into the place of the installed
// one after that was renamed aside; where either is refused (something of its name appeared
// since the plan, the installed folder holds more than the plan saw, another volume), the
// installed folder is put back and the tree is moved into place file by file. A folder of
// the plan swapped for a link since it was opened, a link where a file goes (its path in
// `linkInTarget`), or a file that is not what was listed ends it with false.
bool PlacePlannedFiles(const TransferPlan& plan, TreeTransfer transfer, std::wstring* linkInTarget);

// PlanTreeTransfer, MakePlannedTreeFolders and PlacePlannedFiles in one go.
bool TransferTree(const std::wstring& source, const std::wstring& target, TreeTransfer transfer,
                  const std::function<bool(const TreeEntry&)>& skip, std::wstring* linkInTarget);
