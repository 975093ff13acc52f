// Package preparation: a package link becomes a validated payload folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "remote/sha256.h"
#include "util/file.h"

class SetupLog;
struct ReleaseStatement;

// Empties `workFolder` (the folder itself stays: the run holds it), downloads the package (with
// fallback), extracts it and finds the folder holding the agent executable and its configuration
// (`payloadRoot`), whose every path must also fit below `installFolder` (CheckDeployPaths).
// Logs every step. In a build with package keys, `statement` is the verified
// release statement of `link` (package/release_check.h): the archive's size and SHA-256 must be
// the ones it names, else nothing is extracted; without it such a build prepares nothing.
bool PreparePackage(const std::wstring& link, const std::wstring& workFolder,
                    const std::wstring& installFolder, std::wstring& payloadRoot, SetupLog& log,
                    const ReleaseStatement* statement = nullptr);

// Downloads url to destination, else its fallback URL; `usedUrl` (may be null) gets the
// URL the file came from, `digest` (may be null) the SHA-256 of the file as downloaded, `held`
// (may be null) the file kept open as DownloadToFile hands it over. The download keeps
// FreeSpaceFloor free on the destination's volume and, with `maxBytes` (the size the publisher
// signed, when known), stops as soon as the body passes it.
bool DownloadWithFallback(const std::wstring& url, const std::wstring& destination, SetupLog& log,
                          std::wstring* usedUrl, Sha256Digest* digest = nullptr,
                          HeldFile* held = nullptr,
                          std::optional<uint64_t> maxBytes = std::nullopt);

// DiskSpaceProblem for a package download: "" while `bytes` more fit in `folder`.
std::wstring PackageDownloadRoom(const std::wstring& folder, uint64_t bytes);

// The folder under `extracted` that holds "OrvaneCloudMonitorAgent.exe".
std::optional<std::wstring> FindAgentFolder(const std::wstring& extracted);

// Full path of the first ordinary file named `fileName` (any case) under root.
std::optional<std::wstring> FindFileRecursive(const std::wstring& root,
                                              const std::wstring& fileName);
