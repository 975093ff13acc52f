// Links planted in tests, the way a local user would plant a symbolic link or junction.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "testing/file_bytes.h"
#include "util/encoding.h"
#include "util/path.h"
#include "util/text.h"
#include "util/tree.h"

namespace testing_links {

// The Linux path of a Windows path under Wine, or "" elsewhere.
inline std::string UnixPathOf(const std::wstring& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return "";
  char* unix = convert(path.c_str());
  if (unix == nullptr) return "";
  std::string result = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

// Starts a Linux program (under Wine) with the command line given; false when it cannot start.
// Wine does not wait for a Unix program through its handle: callers wait for its effect.
inline bool StartUnixProgram(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace testing_links

// Makes `link` a symbolic link to the folder `target`. Under Wine it is a Unix symbolic link
// (made by /bin/ln), which Windows programs see as a folder with FILE_ATTRIBUTE_REPARSE_POINT;
// elsewhere a directory symbolic link. True when the link exists as a link afterwards.
inline bool PlantFolderLink(const std::wstring& link, const std::wstring& target) {
  const std::string unixTarget = testing_links::UnixPathOf(target);
  const std::string unixLink = testing_links::UnixPathOf(link);
  if (unixTarget.empty() || unixLink.empty()) {
    CreateSymbolicLinkW(
        link.c_str(), target.c_str(),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    return IsLink(link);
  }
  // -n -f: an existing link is replaced, never followed (a link made inside its target).
  testing_links::StartUnixProgram(L"Z:\\bin\\ln", L"Z:\\bin\\ln -snf \"" + FromUtf8(unixTarget) +
                                                      L"\" \"" + FromUtf8(unixLink) + L"\"");
  for (int tries = 0; tries < 500 && !IsLink(link); ++tries) Sleep(10);
  return IsLink(link);
}

// Makes `link` a symbolic link to the file `target`. Under Wine it is a Unix symbolic link
// (made by /bin/ln), which Windows programs see as an ordinary file (no reparse attribute);
// elsewhere a file symbolic link. True when the link exists afterwards.
inline bool PlantFileLink(const std::wstring& link, const std::wstring& target) {
  const std::string unixTarget = testing_links::UnixPathOf(target);
  const std::string unixLink = testing_links::UnixPathOf(link);
  if (unixTarget.empty() || unixLink.empty()) {
    return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  }
  testing_links::StartUnixProgram(L"Z:\\bin\\ln", L"Z:\\bin\\ln -sf \"" + FromUtf8(unixTarget) +
                                                      L"\" \"" + FromUtf8(unixLink) + L"\"");
  for (int tries = 0; tries < 500 && GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
       ++tries) {
    Sleep(10);
  }
  return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Deletes a test's folder with whatever links it holds; under Wine a link cannot be removed
// from the Windows side, so the folder is removed by Linux's rm, which never follows links.
inline void RemoveTestTree(const std::wstring& path) {
  if (RemoveTree(path)) return;
  const std::string unixPath = testing_links::UnixPathOf(path);
  if (unixPath.empty()) return;
  testing_links::StartUnixProgram(L"Z:\\bin\\rm",
                                  L"Z:\\bin\\rm -rf \"" + FromUtf8(unixPath) + L"\"");
  for (int tries = 0; tries < 500 && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
       ++tries) {
    Sleep(10);
  }
}

// A folder with one file in it, whose content a test checks afterwards: the target of links.
inline void MakeCanary(const std::wstring& folder) {
  WriteBytes(JoinPath(folder, L"canary.txt"), "canary");
}

// True when the canary folder still holds exactly its one file, unchanged.
inline bool CanaryIntact(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(JoinPath(folder, L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  int entries = 0;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") ++entries;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return entries == 1 && ReadBytes(JoinPath(folder, L"canary.txt")) == "canary";
}

// The files of a canary tree, the target of links that a test swaps in: the same names as the
// tree the test walks, so that anything done through the link would hit one of them.
inline const std::vector<std::wstring>& CanaryTreeFiles() {
  static const std::vector<std::wstring> files = {L"canary.txt", L"sub\\canary.txt"};
  return files;
}

// Writes the canary tree's files into `folder`, each holding `content`.
inline void MakeCanaryTree(const std::wstring& folder, const std::string& content = "canary") {
  for (const std::wstring& file : CanaryTreeFiles()) WriteBytes(JoinPath(folder, file), content);
}

// True when the canary tree holds its files, unchanged, and nothing else.
inline bool CanaryTreeIntact(const std::wstring& folder) {
  std::vector<TreeEntry> entries;
  if (!WalkTree(folder, entries) || entries.size() != CanaryTreeFiles().size() + 1) return false;
  for (const std::wstring& file : CanaryTreeFiles()) {
    if (ReadBytes(JoinPath(folder, file)) != "canary") return false;
  }
  return true;
}

namespace testing_links {

// The swap that SwapAfterListing arranged.
struct PendingSwap {
  std::wstring when;    // the folder whose listing (or opening) sets it off
  std::wstring folder;  // the folder swapped
  std::wstring target;  // what the link leads to
  bool done = false;
  bool planted = false;
};

inline PendingSwap*& ActiveSwap() {
  static PendingSwap* active = nullptr;
  return active;
}

// The walks' hook while a SwapAfterListing lives.
inline void SwapOnListing(const std::wstring& folder, const std::vector<TreeEntry>&) {
  PendingSwap* swap = ActiveSwap();
  if (swap == nullptr || swap->done || ToLower(folder) != ToLower(swap->when)) return;
  swap->done = true;
  swap->planted = MoveFileExW(swap->folder.c_str(), (swap->folder + L".moved").c_str(), 0) &&
                  PlantFolderLink(swap->folder, swap->target);
}

}  // namespace testing_links

// While it lives, a walk that has just listed the folder `when` (or opened it to place entries
// in) finds `folder` swapped for a link to `target`, once: the real folder renamed aside (to
// `folder` + ".moved") and the link planted where it was, as a local user could do between a
// walk's listing and its acting.
struct SwapAfterListing {
  SwapAfterListing(const std::wstring& when, const std::wstring& folder, const std::wstring& target)
      : swap{when, folder, target} {
    testing_links::ActiveSwap() = &swap;
    SetTreeListedHook(&testing_links::SwapOnListing);
  }
  ~SwapAfterListing() {
    SetTreeListedHook(nullptr);
    testing_links::ActiveSwap() = nullptr;
  }
  SwapAfterListing(const SwapAfterListing&) = delete;
  SwapAfterListing& operator=(const SwapAfterListing&) = delete;

  // True once the folder was swapped.
  bool Swapped() const { return swap.done && swap.planted; }

  testing_links::PendingSwap swap;
};
