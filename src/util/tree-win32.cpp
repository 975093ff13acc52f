#include "util/tree.h"

#include <windows.h>

#include <map>

#include "util/file_handles-win32.h"
#include "util/path.h"
#include "util/text.h"

namespace {

TreeListedHook listedHook = nullptr;

// What a deletion opens each entry with.
constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
// What the folders that receive entries are opened with.
constexpr ACCESS_MASK kMakeAccess = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES;

// Calls the test hook, then makes sure that the folder was not swapped meanwhile.
bool ReadyToAct(HANDLE folder, const std::wstring& path, const std::vector<TreeEntry>& listed) {
  if (listedHook != nullptr) listedHook(path, listed);
  return StillAtItsPath(folder);
}

// Lists an open folder for a walk, ready to act on its entries. The program is not long-path
// aware: Windows lists no folder whose search pattern reaches MAX_PATH, and neither does a walk
// where the platform would (Wine does).
bool ListForWalk(HANDLE folder, const std::wstring& path, const std::wstring& relative,
                 std::vector<TreeEntry>& entries) {
  if (JoinPath(path, L"*").size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return ListOpenedFolder(folder, path, relative, entries) && ReadyToAct(folder, path, entries);
}

// What a walk does, each step given handles that were opened relative to their folder's handle
// and checked against its listing.
struct WalkSteps {
  ACCESS_MASK folderAccess = FILE_READ_ATTRIBUTES;  // besides FILE_LIST_DIRECTORY
  // A file or a link, with its folder's handle; the step opens it itself if it needs to.
  std::function<bool(HANDLE folder, const TreeEntry& entry)> leaf;
  // A folder below the root, opened, before its entries.
  std::function<bool(HANDLE self, const TreeEntry& folder)> enter;
  // A folder below the root, after its entries.
  std::function<bool(HANDLE self, const TreeEntry& folder)> leave;
};

// The one walk: depth-first below the open folder `root` (not itself visited), each folder's
// entries in listing order, links never entered. Without recursion: a hostile tree may be
// deep; one open handle and one listing per open level. False as soon as a step fails, a
// folder cannot be listed, or a listed folder cannot be opened as what was listed.
bool WalkBelow(HANDLE root, const TreeEntry& rootEntry, const WalkSteps& steps) {
  struct Level {
    UniqueHandle owned;
    HANDLE handle = nullptr;
    TreeEntry self;
    std::vector<TreeEntry> listed;
    size_t next = 0;
  };
  std::vector<Level> open(1);
  open.back().handle = root;
  open.back().self = rootEntry;
  open.back().self.relative.clear();
  if (!ListForWalk(root, rootEntry.path, L"", open.back().listed)) return false;
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.listed.size()) {
      const bool done = open.size() == 1 || !steps.leave || steps.leave(level.handle, level.self);
      open.pop_back();
      if (!done) return false;
      continue;
    }
    TreeEntry entry = std::move(level.listed[level.next++]);
    if (!entry.isFolder || entry.isLink) {
      if (steps.leaf && !steps.leaf(level.handle, entry)) return false;
      continue;
    }
    Level inner;
    inner.owned = OpenListed(level.handle, entry, FILE_LIST_DIRECTORY | steps.folderAccess);
    if (!inner.owned) return false;
    inner.handle = inner.owned.get();
    if (steps.enter && !steps.enter(inner.handle, entry)) return false;
    if (!ListForWalk(inner.handle, entry.path, entry.relative, inner.listed)) return false;
    inner.self = std::move(entry);
    open.push_back(std::move(inner));
  }
  return true;
}

// Deletes an opened entry (opened with kRemoveAccess): everything below it when it is a folder,
// bottom-up, then the entry itself; a link is deleted itself, never entered.
bool RemoveOpened(HANDLE handle, const TreeEntry& entry) {
  if (entry.isFolder && !entry.isLink) {
    WalkSteps steps;
    steps.folderAccess = kRemoveAccess;
    steps.leaf = [](HANDLE folder, const TreeEntry& leaf) {
      UniqueHandle opened = OpenListed(folder, leaf, kRemoveAccess);
      return opened && DeleteOpened(opened.get());
    };
    steps.leave = [](HANDLE self, const TreeEntry&) { return DeleteOpened(self); };
    if (!WalkBelow(handle, entry, steps)) return false;
  }
  return DeleteOpened(handle);
}

// Where the part of `path` below root starts (after its separators), or npos when path is not
// below root.
size_t StartBelow(const std::wstring& root, const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (root.empty() || path.size() <= root.size() || !StartsWithNoCase(path, root)) {
    return std::wstring::npos;
  }
  if (!separator(root.back()) && !separator(path[root.size()])) return std::wstring::npos;
  size_t at = root.size();
  while (at < path.size() && separator(path[at])) ++at;
  return at;
}

// The path without separators at its end.
std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// A handle of ours shared by a plan.
std::shared_ptr<void> Shared(UniqueHandle handle) {
  return std::shared_ptr<void>(handle.release(), HandleCloser());
}

// Opens root as a folder that is no link, for a walk below it; null otherwise.
UniqueHandle OpenRootFolder(const std::wstring& root, ACCESS_MASK access, TreeEntry* self) {
  UniqueHandle handle = OpenPathChecked(root, access, self);
  if (handle && (self->isLink || !self->isFolder)) return nullptr;
  return handle;
}

}  // namespace

void SetTreeListedHook(TreeListedHook hook) { listedHook = hook; }

bool ListFolder(const std::wstring& folder, std::vector<TreeEntry>& entries) {
  TreeEntry self;
  UniqueHandle handle = OpenRootFolder(folder, FILE_READ_ATTRIBUTES, &self);
  return handle && ListForWalk(handle.get(), folder, L"", entries);
}

bool WalkTree(const std::wstring& root, std::vector<TreeEntry>& entries) {
  TreeEntry self;
  UniqueHandle handle = OpenRootFolder(root, FILE_READ_ATTRIBUTES, &self);
  if (!handle) return false;
  WalkSteps steps;
  steps.leaf = [&](HANDLE, const TreeEntry& entry) {
    entries.push_back(entry);
    return true;
  };
  steps.enter = [&](HANDLE, const TreeEntry& folder) {
    entries.push_back(folder);
    return true;
  };
  return WalkBelow(handle.get(), self, steps);
}

bool RemoveTree(const std::wstring& path) {
  TreeEntry self;
  UniqueHandle handle = OpenPathChecked(path, kRemoveAccess, &self);
  if (!handle) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  return RemoveOpened(handle.get(), self);
}

bool RemoveFolderEntries(const std::wstring& folder, const std::vector<std::wstring>& keep,
                         std::wstring* failed) {
  failed->clear();
  TreeEntry self;
  UniqueHandle handle = OpenPathChecked(folder, FILE_READ_ATTRIBUTES, &self);
  if ((!handle && GetLastError() == kErrorNotAsListed) || (handle && self.isLink)) {
    *failed = folder;
    return false;
  }
  std::vector<TreeEntry> listed;
  if (!handle || !self.isFolder || !ListForWalk(handle.get(), folder, L"", listed)) return false;
  for (const TreeEntry& entry : listed) {
    bool kept = false;
    for (const std::wstring& name : keep) kept = kept || ToLower(name) == ToLower(entry.name);
    if (kept) continue;
    UniqueHandle opened = OpenListed(handle.get(), entry, kRemoveAccess);
    if (!opened || !RemoveOpened(opened.get(), entry)) {
      *failed = entry.path;
      return false;
    }
  }
  return true;
}

bool PlanTreeTransfer(const std::wstring& source, const std::wstring& target, TreeTransfer transfer,
                      const std::function<bool(const TreeEntry&)>& skip, TransferPlan& plan,
                      std::wstring* linkInTarget) {
  plan = TransferPlan();
  plan.target = target;
  TreeEntry sourceSelf;
  UniqueHandle sourceRoot = OpenRootFolder(source, FILE_READ_ATTRIBUTES, &sourceSelf);
  if (!sourceRoot) return false;
  const auto refuse = [&](const std::wstring& link) {
    if (linkInTarget) *linkInTarget = link;
    return false;
  };
  if (IsLink(target)) return refuse(target);

  // What each folder of the target that the transfer reaches holds, listed once (cheaper than
  // asking for each place by its path): lower-cased relative folder -> lower-cased name ->
  // whether it is a link. A folder the target does not have is not listed: nothing is in it.
  // Only a first look: where the transfer writes is checked again on handles when it writes.
  std::map<std::wstring, std::map<std::wstring, TreeEntry>> listed;
  const auto listTarget = [&](const std::wstring& relative) {
    std::vector<TreeEntry> entries;
    if (!ListFolder(JoinPath(target, relative), entries)) return false;
    std::map<std::wstring, TreeEntry>& names = listed[ToLower(relative)];
    for (TreeEntry& entry : entries) names[ToLower(entry.name)] = std::move(entry);
    return true;
  };
  if (IsDirectory(target) && !listTarget(L"")) return false;
  // What the target's listing shows at the entry's place; null when nothing is there (its
  // folder is not listed: the target does not have that folder either).
  const auto atPlace = [&](const TreeEntry& entry) -> const TreeEntry* {
    const auto folder = listed.find(ToLower(ParentPath(entry.relative)));
    if (folder == listed.end()) return nullptr;
    const auto found = folder->second.find(ToLower(entry.name));
    return found == folder->second.end() ? nullptr : &found->second;
  };
  // Refuses the entry's place when the target's listing shows a link there; lists a folder of
  // the target that the transfer enters.
  const auto lookAtPlace = [&](const TreeEntry& entry) {
    const TreeEntry* there = atPlace(entry);
    if (there == nullptr) return true;
    if (there->isLink) return refuse(JoinPath(target, entry.relative));
    return !entry.isFolder || !there->isFolder || listTarget(entry.relative);
  };
  // Everything below the target's folder `relative` as listed (lower case, relative to it),
  // with whether it is a folder: each of its folders was listed, or it could not be swapped.
  const auto listedBelow = [&](const std::wstring& relative) {
    std::vector<std::pair<std::wstring, bool>> below;
    const std::wstring top = ToLower(relative);
    for (const auto& [folder, names] : listed) {
      if (folder != top && !StartsWithNoCase(folder, top + L"\\")) continue;
      const std::wstring inside = folder == top ? L"" : folder.substr(top.size() + 1);
      for (const auto& [name, entry] : names)
        below.push_back({JoinPath(inside, name), entry.isFolder});
    }
    return below;
  };

  // Each open level: its source folder and target folder (kNone below a skipped folder), and
  // for a folder that may go whole or be swapped, where its part of the plan starts.
  constexpr size_t kNone = static_cast<size_t>(-1);
  struct Level {
    size_t source = 0;
    size_t target = 0;
    bool whole = false;  // a move, nothing at its place, nothing left out below it so far
    const TreeEntry* installed = nullptr;  // a move, a folder at its place: a swap, maybe
    std::map<std::wstring, bool> covered;  // its entries that go whole or are swapped (lower
                                           // case name: a folder?)
    size_t files = 0;                      // plan.files, plan.wholeFolders, plan.swappedFolders and
    size_t wholes = 0;                     // plan.sourceFolders sizes when it was entered
    size_t swaps = 0;
    size_t sourceFolders = 0;
  };
  std::vector<Level> levels(1);
  // Something below the open folders is left out: none of them can go whole or be swapped.
  const auto leftOut = [&] {
    for (Level& level : levels) {
      level.whole = false;
      level.installed = nullptr;
    }
  };
  plan.sourceFolders.push_back(Shared(std::move(sourceRoot)));
  WalkSteps steps;
  steps.enter = [&](HANDLE self, const TreeEntry& folder) {
    HANDLE kept = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), self, GetCurrentProcess(), &kept, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return false;
    }
    Level level;
    level.sourceFolders = plan.sourceFolders.size();
    plan.sourceFolders.push_back(Shared(UniqueHandle(kept)));
    level.source = plan.sourceFolders.size() - 1;
    if (levels.back().target == kNone || (skip && skip(folder))) {
      leftOut();
      level.target = kNone;
      levels.push_back(level);
      return true;
    }
    // Folders come before their entries, so each folder on the way was looked at before: only
    // the entry's own place can still hold a link.
    const std::wstring targetPath = JoinPath(target, folder.relative);
    const TreeEntry* there = atPlace(folder);
    level.whole = transfer == TreeTransfer::kMove && there == nullptr;
    if (transfer == TreeTransfer::kMove && there && there->isFolder && !there->isLink) {
      level.installed = there;
    }
    if (!lookAtPlace(folder)) return false;
    level.files = plan.files.size();
    level.wholes = plan.wholeFolders.size();
    level.swaps = plan.swappedFolders.size();
    plan.folders.push_back(targetPath);
    plan.folderParents.push_back(levels.back().target);
    level.target = plan.folders.size();
    levels.push_back(level);
    return true;
  };
  steps.leave = [&](HANDLE, const TreeEntry& folder) {
    const Level level = std::move(levels.back());
    levels.pop_back();
    // A folder at its place can be swapped for it when everything the folder holds is of the
    // package (a file the package has, or a folder that goes whole or is swapped itself):
    // then nothing that stays would be lost with it.
    bool swap = level.installed != nullptr;
    const auto installedNames = listed.find(ToLower(folder.relative));
    if (swap && installedNames != listed.end()) {
      for (const auto& [name, entry] : installedNames->second) {
        const auto ours = level.covered.find(name);
        swap =
            swap && !entry.isLink && ours != level.covered.end() && ours->second == entry.isFolder;
      }
    }
    if (!level.whole && !swap) return true;
    // What the plan holds below it (its files, folders, whole and swapped folders and open
    // handles, all added since it was entered) gives way to one or two renames.
    plan.files.resize(level.files);
    plan.wholeFolders.resize(level.wholes);
    plan.swappedFolders.resize(level.swaps);
    plan.folders.resize(level.target - 1);
    plan.folderParents.resize(level.target - 1);
    plan.sourceFolders.resize(level.sourceFolders);
    const TransferPlan::File moved = {folder.path, JoinPath(target, folder.relative), folder,
                                      levels.back().source, levels.back().target};
    if (level.whole) {
      plan.wholeFolders.push_back(moved);
    } else {
      plan.swappedFolders.push_back({moved, *level.installed, listedBelow(folder.relative)});
    }
    levels.back().covered[ToLower(folder.name)] = true;
    return true;
  };
  steps.leaf = [&](HANDLE, const TreeEntry& entry) {
    // A link in the source is never followed, never placed.
    if (entry.isLink || levels.back().target == kNone || (skip && skip(entry))) {
      leftOut();
      return true;
    }
    const std::wstring targetPath = JoinPath(target, entry.relative);
    if (!lookAtPlace(entry)) return false;
    plan.files.push_back(
        {entry.path, targetPath, entry, levels.back().source, levels.back().target});
    levels.back().covered[ToLower(entry.name)] = false;
    return true;
  };
  return WalkBelow(plan.sourceFolders[0].get(), sourceSelf, steps);
}

bool MakePlannedTreeFolders(TransferPlan& plan, std::wstring* linkInTarget) {
  const auto refuse = [&](const std::wstring& link) {
    if (linkInTarget) *linkInTarget = link;
    return false;
  };
  plan.targetFolders.clear();
  if (IsLink(plan.target)) return refuse(plan.target);
  EnsureDirectory(plan.target);
  TreeEntry self;
  UniqueHandle root = OpenPathChecked(plan.target, kMakeAccess, &self);
  if ((!root && GetLastError() == kErrorNotAsListed) || (root && self.isLink)) {
    return refuse(plan.target);
  }
  if (!root || !self.isFolder) return false;
  if (!ReadyToAct(root.get(), plan.target, {})) return refuse(plan.target);
  plan.targetFolders.push_back(Shared(std::move(root)));
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    const size_t parent = i < plan.folderParents.size() ? plan.folderParents[i] : 0;
    if (parent > i) return false;  // parents come first
    const std::wstring& parentPath = parent == 0 ? plan.target : plan.folders[parent - 1];
    const std::wstring& path = plan.folders[i];
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    bool isLink = false;
    UniqueHandle made =
        OpenOrMakeFolder(plan.targetFolders[parent].get(), parentPath, name, kMakeAccess, &isLink);
    if (!made) return isLink ? refuse(path) : false;
    if (!ReadyToAct(made.get(), path, {})) return refuse(path);
    plan.targetFolders.push_back(Shared(std::move(made)));
  }
  return true;
}

namespace {

// True when the tree below `folder` holds nothing but what `expected` lists (lower case
// relative paths, each with whether it is a folder), and no link.
bool HoldsOnly(const std::wstring& folder,
               const std::vector<std::pair<std::wstring, bool>>& expected) {
  std::map<std::wstring, bool> allowed(expected.begin(), expected.end());
  std::vector<TreeEntry> found;
  if (!WalkTree(folder, found)) return false;
  for (const TreeEntry& entry : found) {
    const auto seen = allowed.find(ToLower(entry.relative));
    if (entry.isLink || seen == allowed.end() || seen->second != entry.isFolder) return false;
  }
  return true;
}

// Swaps a planned folder for the installed one at its place (TransferPlan::Swap); where it
// cannot be, the installed folder is put back and the tree moved file by file.
bool SwapPlannedFolder(const TransferPlan& plan, const TransferPlan::Swap& swap,
                       std::wstring* linkInTarget) {
  const TransferPlan::File& folder = swap.folder;
  if (folder.sourceFolder >= plan.sourceFolders.size() ||
      folder.targetFolder >= plan.targetFolders.size()) {
    return false;
  }
  const HANDLE sourceParent = plan.sourceFolders[folder.sourceFolder].get();
  const HANDLE targetParent = plan.targetFolders[folder.targetFolder].get();
  const auto fileByFile = [&] {
    return TransferTree(folder.source, folder.target, TreeTransfer::kMove, nullptr, linkInTarget);
  };
  // The installed folder as listed (a folder put there since fails the step); it goes aside
  // into the source's folder, on the same volume, and leaves with the work folder.
  UniqueHandle installed = OpenListed(targetParent, swap.installed, DELETE | FILE_READ_ATTRIBUTES);
  if (!installed) return false;
  const std::wstring aside = L"~" + folder.entry.name + L".installed";
  if (!RenameOpened(installed.get(), sourceParent, aside, false)) {
    installed.reset();
    return fileByFile();
  }
  // Written into since the plan (the agent, while it stopped): it goes back, and nothing in it
  // is lost.
  if (HoldsOnly(JoinPath(ParentPath(folder.source), aside), swap.installedTree)) {
    UniqueHandle ours = OpenListed(sourceParent, folder.entry, DELETE | FILE_READ_ATTRIBUTES);
    if (ours && RenameOpened(ours.get(), targetParent, swap.installed.name, false)) return true;
  }
  if (!RenameOpened(installed.get(), targetParent, swap.installed.name, false)) return false;
  installed.reset();
  return fileByFile();
}

}  // namespace

bool PlacePlannedFiles(const TransferPlan& plan, TreeTransfer transfer,
                       std::wstring* linkInTarget) {
  if (plan.targetFolders.size() != plan.folders.size() + 1) return false;  // not made yet
  // The folders were opened a while ago (an update makes them before it stops the agent): none
  // may have been swapped since.
  for (const auto& folders : {&plan.sourceFolders, &plan.targetFolders}) {
    for (const std::shared_ptr<void>& folder : *folders) {
      if (!StillAtItsPath(folder.get())) return false;
    }
  }
  const Placement placement = transfer == TreeTransfer::kMove ? Placement::kMove : Placement::kCopy;
  if (transfer != TreeTransfer::kMove &&
      (!plan.wholeFolders.empty() || !plan.swappedFolders.empty())) {
    return false;
  }
  for (const TransferPlan::Swap& swap : plan.swappedFolders) {
    if (!SwapPlannedFolder(plan, swap, linkInTarget)) return false;
  }
  for (const TransferPlan::File& folder : plan.wholeFolders) {
    if (folder.sourceFolder >= plan.sourceFolders.size() ||
        folder.targetFolder >= plan.targetFolders.size()) {
      return false;
    }
    UniqueHandle opened = OpenListed(plan.sourceFolders[folder.sourceFolder].get(), folder.entry,
                                     DELETE | FILE_READ_ATTRIBUTES);
    if (!opened) return false;
    if (RenameOpened(opened.get(), plan.targetFolders[folder.targetFolder].get(), folder.entry.name,
                     false)) {
      continue;
    }
    // Refused (something took the name since the plan, or the target is on another volume):
    // the folder's tree is planned again and moved file by file, with every check.
    opened.reset();
    if (!TransferTree(folder.source, folder.target, TreeTransfer::kMove, nullptr, linkInTarget)) {
      return false;
    }
  }
  for (const TransferPlan::File& file : plan.files) {
    if (file.sourceFolder >= plan.sourceFolders.size() ||
        file.targetFolder >= plan.targetFolders.size()) {
      return false;
    }
    bool linkThere = false;
    if (!PlaceFile(plan.sourceFolders[file.sourceFolder].get(), file.entry,
                   plan.targetFolders[file.targetFolder].get(), file.entry.name, placement,
                   &linkThere)) {
      if (linkThere && linkInTarget) *linkInTarget = file.target;
      return false;
    }
  }
  return true;
}

bool TransferTree(const std::wstring& source, const std::wstring& target, TreeTransfer transfer,
                  const std::function<bool(const TreeEntry&)>& skip, std::wstring* linkInTarget) {
  TransferPlan plan;
  return PlanTreeTransfer(source, target, transfer, skip, plan, linkInTarget) &&
         MakePlannedTreeFolders(plan, linkInTarget) &&
         PlacePlannedFiles(plan, transfer, linkInTarget);
}

std::wstring FirstLinkBelow(const std::wstring& root, const std::wstring& path) {
  for (size_t at = StartBelow(root, path); at < path.size();) {
    size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring prefix = path.substr(0, end);
    if (IsLink(prefix)) return prefix;
    at = end + 1;
  }
  return L"";
}

bool EnsureFolderBelow(const std::wstring& root, const std::wstring& folder) {
  return OpenFolderBelow(root, folder) != nullptr;
}

std::shared_ptr<void> OpenFolderBelow(const std::wstring& root, const std::wstring& folder) {
  TreeEntry self;
  UniqueHandle at = OpenRootFolder(root, kMakeAccess, &self);
  if (!at) return nullptr;
  if (ToLower(WithoutTrailingSeparators(folder)) == ToLower(WithoutTrailingSeparators(root))) {
    return Shared(std::move(at));
  }
  const size_t start = StartBelow(root, folder);
  if (start == std::wstring::npos) return nullptr;
  std::wstring atPath = WithoutTrailingSeparators(root);
  for (size_t begin = start; begin < folder.size();) {
    size_t end = folder.find_first_of(L"\\/", begin);
    if (end == std::wstring::npos) end = folder.size();
    const std::wstring name = folder.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    // An existing entry is taken only when it is a folder and no link.
    UniqueHandle next = OpenOrMakeFolder(at.get(), atPath, name, kMakeAccess, nullptr);
    if (!next) return nullptr;
    at = std::move(next);
    atPath = JoinPath(atPath, name);
  }
  return Shared(std::move(at));
}
