// Where the entries of an archive would land on Windows, checked before anything is written:
// the length of every path, and names that Windows would take for one file.
#pragma once

#include <cstddef>
#include <string>

#include "package/zip_reader.h"

// Folds a file name's letter case as the file system compares names, one code unit for one
// (FoldFileNameCase on Windows; tests may pass their own).
using NameCaseFold = std::wstring (*)(const std::wstring&);

// Checks the entries of a checked directory (CheckZipEntries) as extraction below
// `destination` would place them: every file's path at most kMaxFilePathUnits less
// `fileReserve` units (room for a temporary name beside it), every folder's (a file's own
// folders included) at most kMaxFolderPathUnits, every component at most kMaxComponentUnits;
// and no two entries that name the same file or folder on Windows (letter case folded by
// `fold`, "." components dropped, trailing dots and blanks removed from each component),
// unless both are folders, nor a file that another entry needs as a folder. False, with
// `error` (UTF-8) naming the entry, at the first problem.
bool CheckEntryPlaces(const ZipDirectory& directory, const std::wstring& destination,
                      size_t fileReserve, NameCaseFold fold, std::string* error);

// The path under which Windows finds the entry below the extraction folder, letter case
// folded: its components joined by "\", each without trailing dots and blanks. Empty for a
// name that SplitEntryName refuses.
std::wstring WindowsEntryKey(const std::string& name, NameCaseFold fold);
