// The agent's appsettings.json: created with the operator's key and secret on installation,
// merged with a new package's template on update.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/json.h"
#include "config/json_path.h"

class SetupLog;

// "appsettings.json", else "appsettings.template.json", as an ordinary file in the folder.
std::optional<std::wstring> FindConfigTemplate(const std::wstring& folder);

// The valid dotted paths of the template's Setup.ForceReplace list; logs each entry.
std::vector<JsonPath> LoadForcePaths(const JsonValue& newConfig, SetupLog& log,
                                     bool announce = true);

// The document without its root "Setup" member.
JsonValue WithoutSetupMetadata(JsonValue config);

// The configuration a package brings, read from its payload before deployment moves it.
struct PackageConfig {
  std::optional<std::wstring> text;  // absent: the package brings none that can be read
  bool fromTemplate = false;         // the text is its appsettings.template.json
};

// The text of the payload's appsettings.json, else (when that cannot be read) of its
// appsettings.template.json.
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
// force paths and merges them; logs as the merge does. Absent (after the error line) when a
// file is missing or does not parse. Writes nothing.
// `earlier`: the logged result of a first pass over the same package (the update reads the
// files again once the service has stopped); the second pass repeats none of its lines: the
// force paths are loaded quietly, and a missing installed file is reported only when the
// first pass had found one.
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
