/*
 * Builds and updates the installed appsettings.json from a package payload. On installation,
 * ReadPackageConfig reads the payload's text before deployment moves it, and CreateAgentConfig
 * parses that text, sets FarmConfig.ApiKey and ApiSecret, and writes the result. On update,
 * PrepareAgentConfigMerge finds and parses the package's file, loads its Setup.ForceReplace paths,
 * and merges them into the parsed installed file without writing anything, so
 * WriteMergedAgentConfig can run later. MergeAgentConfig runs those two steps back to back. Every
 * text these functions write has had RemoveMember applied for the root Setup member.
 */
#include "config/agent_config.h"

#include "log/setup_log.h"
#include "util/constants.h"
#include "util/file.h"
#include "util/path.h"
#include "util/text.h"

// Returns the first name that exists as a regular file. A folder named appsettings.json does not
// count, so the template name is tried next.
std::optional<std::wstring> FindConfigTemplate(const std::wstring& folder) {
  const std::wstring app = JoinPath(folder, kConfigFileName);
  if (IsRegularFile(app)) return app;
  const std::wstring tmpl = JoinPath(folder, kConfigTemplateFileName);
  if (IsRegularFile(tmpl)) return tmpl;
  return std::nullopt;
}

std::vector<JsonPath> LoadForcePaths(const JsonValue& newConfig, SetupLog& log, bool announce) {
  std::vector<JsonPath> paths;
  // Per the tests, Setup and ForceReplace are matched in any letter case, and list items that are
  // not strings are skipped without a log line.
  for (const std::wstring& entry : StringListAt(newConfig, {L"Setup", L"ForceReplace"})) {
    // The entry is trimmed before it is split, and empty segments vanish. Per the tests,
    // "Agent..Url." gives {Agent, Url}, while "...", " " and "" give no parts and are dropped
    // silently by the check below.
    JsonPath parts = SplitConfigPath(TrimText(entry));
    if (parts.empty()) continue;
    // Only these two spellings are refused; SETUP.x loads but can never match, since the
    // merge drops every root setup member.
    if (parts.front() == L"Setup" || parts.front() == L"setup") {
      // This warning, like the info line below, quotes the entry as written, untrimmed.
      if (announce) log.Warn(L"Ignoring invalid force path under Setup metadata: " + entry);
      continue;
    }
    paths.push_back(std::move(parts));
    if (announce) {
      log.Info(L"Config force replace path loaded from package appsettings.json: " + entry);
    }
  }
  return paths;
}

// The document is taken by value, so the caller's copy is left intact. Per the tests, one call
// removes a single root member matching Setup in any letter case, so a document with both Setup
// and SETUP keeps the other one; nested members are untouched.
JsonValue WithoutSetupMetadata(JsonValue config) {
  RemoveMember(config, L"Setup");
  return config;
}

PackageConfig ReadPackageConfig(const std::wstring& payloadRoot) {
  PackageConfig config;
  // If appsettings.json is missing or cannot be read, the template is tried. fromTemplate is set
  // as soon as the template is a regular file, so if reading the template then fails, text stays
  // absent while fromTemplate is true.
  config.text = ReadTextFile(JoinPath(payloadRoot, kConfigFileName));
  if (!config.text) {
    const std::wstring templatePath = JoinPath(payloadRoot, kConfigTemplateFileName);
    if (IsRegularFile(templatePath)) {
      config.fromTemplate = true;
      config.text = ReadTextFile(templatePath);
    }
  }
  return config;
}

bool CreateAgentConfig(const std::wstring& installFolder, const PackageConfig& packageConfig,
                       const std::wstring& key, const std::wstring& secret, SetupLog& log) {
  const std::wstring configPath = JoinPath(installFolder, kConfigFileName);
  if (packageConfig.fromTemplate) {
    log.Warn(L"appsettings.json was not found. Creating it from package config template.");
  }

  // With no package text, the file starts as an empty object and ends up holding only the key and
  // the secret.
  JsonValue root = JsonObject();
  if (packageConfig.text) {
    std::wstring error;
    std::optional<JsonValue> parsed = ParseJson(*packageConfig.text, &error);
    if (!parsed) {
      log.Error(L"Cannot parse package appsettings config: " + error);
      return false;
    }
    root = std::move(*parsed);
  }

  // The key and secret go into the file only, never into the log.
  SetStringAtPath(root, {L"FarmConfig", L"ApiKey"}, key);
  // Per the tests, a root or a FarmConfig member that is not an object is replaced by an object
  // holding just these members.
  SetStringAtPath(root, {L"FarmConfig", L"ApiSecret"}, secret);
  // Setup is removed only after parsing, so any ForceReplace list the package carries never
  // reaches the installed file.
  RemoveMember(root, L"Setup");

  // Per the tests, a failed write leaves an existing file byte for byte as it was.
  if (!WriteTextFile(configPath, WriteJson(root, 2))) {
    log.Error(L"Cannot write appsettings.json.");
    return false;
  }
  log.Info(
      L"Key/Secret were saved to appsettings.json under FarmConfig.ApiKey and "
      L"FarmConfig.ApiSecret.");
  return true;
}

std::optional<MergedAgentConfig> PrepareAgentConfigMerge(const std::wstring& installFolder,
                                                         const std::wstring& payloadRoot,
                                                         SetupLog& log,
                                                         const MergedAgentConfig* earlier) {
  const std::wstring currentPath = JoinPath(installFolder, kConfigFileName);
  const std::optional<std::wstring> newConfigPath = FindConfigTemplate(payloadRoot);
  if (!newConfigPath) {
    log.Error(L"No new config template was found in package.");
    return std::nullopt;
  }
  const std::optional<std::wstring> newText = ReadTextFile(*newConfigPath);
  if (!newText) {
    log.Error(L"Cannot read new config template.");
    return std::nullopt;
  }
  std::wstring error;
  const std::optional<JsonValue> newConfig = ParseJson(*newText, &error);
  if (!newConfig) {
    log.Error(L"Cannot parse new config template: " + error);
    return std::nullopt;
  }

  const std::optional<std::wstring> currentText = ReadTextFile(currentPath);
  // announce is false on a second pass, so the force-path lines appear in the log only once.
  const std::vector<JsonPath> forcePaths = LoadForcePaths(*newConfig, log, earlier == nullptr);
  // This Setup-free copy is used only when no installed file exists. The merge below takes the
  // full template and strips Setup from its result afterwards.
  const JsonValue newConfigWithoutInstallerMetadata = WithoutSetupMetadata(*newConfig);

  MergedAgentConfig merged;
  if (!currentText) {
    // The warning is logged on a first pass. On a second pass it is logged only if the first pass
    // had found an installed file that is now gone; a first pass that already warned is not
    // repeated.
    if (earlier == nullptr || !earlier->fromTemplate) {
      log.Warn(
          L"Current appsettings.json not found. Creating it from package template without "
          L"installer-only Setup metadata.");
    }
    merged.text = WriteJson(newConfigWithoutInstallerMetadata, 2);
    merged.fromTemplate = true;
    return merged;
  }

  const std::optional<JsonValue> currentConfig = ParseJson(*currentText, &error);
  if (!currentConfig) {
    log.Error(L"Cannot parse current appsettings.json: " + error);
    return std::nullopt;
  }

  // Per the tests, installed values are kept, keys the template lacks are dropped, new template
  // keys are added, and forced paths take the template's value.
  JsonValue config = MergeConfig(*currentConfig, *newConfig, forcePaths);
  // This removal also covers a root Setup that the installed file itself carried; the tests'
  // installed {"Setup": {"Old": true}} does not survive.
  RemoveMember(config, L"Setup");
  merged.text = WriteJson(config, 2);
  return merged;
}

bool WriteMergedAgentConfig(const std::wstring& installFolder, const MergedAgentConfig& merged,
                            SetupLog& log) {
  const std::wstring currentPath = JoinPath(installFolder, kConfigFileName);
  // Created from the template: its warning has been logged already, and nothing follows it.
  if (merged.fromTemplate) return WriteTextFile(currentPath, merged.text);
  if (!WriteTextFile(currentPath, merged.text)) {
    log.Error(L"Cannot write merged appsettings.json.");
    return false;
  }
  log.Info(
      L"appsettings.json merged: new keys added, removed keys deleted, existing values "
      L"preserved; Setup.ForceReplace paths were applied and Setup metadata was not written to "
      L"client config.");
  return true;
}

bool MergeAgentConfig(const std::wstring& installFolder, const std::wstring& payloadRoot,
                      SetupLog& log) {
  const std::optional<MergedAgentConfig> merged =
      PrepareAgentConfigMerge(installFolder, payloadRoot, log);
  // The && short-circuits, so nothing is written when preparation fails.
  return merged && WriteMergedAgentConfig(installFolder, *merged, log);
}
