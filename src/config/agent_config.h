// The agent's appsettings.json: created with the operator's key and secret on installation,
// merged with a new package's template on update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/json.h"
#include "config/json_path.h"

class SetupLog;

// What a package's configuration may be: a larger or deeper file, or a longer ForceReplace
// list, is refused before anything is changed.
inline constexpr uint64_t kMaxConfigTemplateBytes = 4u << 20;
inline constexpr int kMaxConfigTemplateDepth = 64;
inline constexpr size_t kMaxForceReplacePaths = 1000;
// appsettings.json is read and written up to this size (UTF-8, its byte order mark included).
inline constexpr uint64_t kMaxAgentConfigBytes = 16u << 20;

// "appsettings.json", else "appsettings.template.json", as an ordinary file in the folder.
std::optional<std::wstring> FindConfigTemplate(const std::wstring& folder);

// The valid dotted paths of the template's Setup.ForceReplace list; logs each entry.
std::vector<JsonPath> LoadForcePaths(const JsonValue& newConfig, SetupLog& log,
                                     bool announce = true);

// Puts the installed FarmConfig.ApiKey and FarmConfig.ApiSecret (keys in any letter case) back
// into `merged` where the package's configuration removed or replaced them, under the merged
// document's spelling of the keys where it has one. Gives what the package would have done,
// one text per credential ("removed FarmConfig.ApiKey"); empty when it left both alone.
std::vector<std::wstring> KeepInstalledCredentials(const JsonValue& installed, JsonValue& merged,
                                                   const std::vector<JsonPath>& forcePaths);

// The document without its root "Setup" member.
JsonValue WithoutSetupMetadata(JsonValue config);

// The configuration a package brings, read from its payload before deployment moves it.
struct PackageConfig {
  std::optional<std::wstring> text;  // absent: the package brings none that can be read
  bool fromTemplate = false;         // the text is its appsettings.template.json
  uint64_t tooLargeSize = 0;  // not 0: the file has this many bytes, beyond kMaxConfigTemplateBytes
};

// The text of the payload's appsettings.json, else (when that cannot be read) of its
// appsettings.template.json; a file beyond kMaxConfigTemplateBytes is not read.
PackageConfig ReadPackageConfig(const std::wstring& payloadRoot);

// Writes appsettings.json in the installation folder with FarmConfig.ApiKey/ApiSecret,
// starting from what the package brings: never from a file that was already in the folder,
// which a local user may have planted.
bool CreateAgentConfig(const std::wstring& installFolder, const PackageConfig& packageConfig,
                       const std::wstring& key, const std::wstring& secret, SetupLog& log);

// The text of appsettings.json after an update, worked out before anything is changed.
struct MergedAgentConfig {
  std::wstring text;          // the file to write (WriteJson, indent 2)
  bool fromTemplate = false;  // no installed file: the template without its Setup metadata
};

// Reads and parses the installed appsettings.json and the package's template, loads the
// force paths and merges them, keeping the installed credentials; logs as the merge does.
// Absent (after the error line) when a file is missing, does not parse or exceeds its bounds,
// or when the merged file would exceed kMaxAgentConfigBytes. Writes nothing.
// `earlier`: the logged result of a first pass over the same package (the update reads the
// files again once the service has stopped); the second pass repeats none of its lines: the
// force paths are loaded and the credentials kept quietly, and a missing installed file is
// reported only when the first pass had found one.
std::optional<MergedAgentConfig> PrepareAgentConfigMerge(
    const std::wstring& installFolder, const std::wstring& payloadRoot, SetupLog& log,
    const MergedAgentConfig* earlier = nullptr);

// Writes the prepared text to appsettings.json in the installation folder and logs the
// outcome (the template-only case reports a failed write by its result alone).
bool WriteMergedAgentConfig(const std::wstring& installFolder, const MergedAgentConfig& merged,
                            SetupLog& log);

// PrepareAgentConfigMerge, then WriteMergedAgentConfig.
bool MergeAgentConfig(const std::wstring& installFolder, const std::wstring& payloadRoot,
                      SetupLog& log);
