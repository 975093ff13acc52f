#include "config/agent_config.h"

#include "log/setup_log.h"
#include "util/constants.h"
#include "util/file.h"
#include "util/path.h"
#include "util/text.h"

namespace {

const wchar_t kSection[] = L"FarmConfig";
const wchar_t* const kCredentials[] = {L"ApiKey", L"ApiSecret"};

// Bytes of the text as UTF-8 (a lone surrogate counts as U+FFFD's three).
uint64_t Utf8Size(const std::wstring& text) {
  uint64_t size = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint32_t>(text[i]) & 0xFFFF;
    if (c < 0x80) {
      size += 1;
    } else if (c < 0x800) {
      size += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
               (static_cast<uint32_t>(text[i + 1]) & 0xFC00) == 0xDC00) {
      size += 4;
      ++i;
    } else {
      size += 3;
    }
  }
  return size;
}

// The text of appsettings.json for the document, or absent when the file, with its byte order
// mark, would exceed kMaxAgentConfigBytes.
std::optional<std::wstring> BoundedConfigText(const JsonValue& config) {
  constexpr uint64_t kBom = 3;
  std::optional<std::wstring> text =
      WriteJsonUpTo(config, 2, static_cast<size_t>(kMaxAgentConfigBytes - kBom));
  if (!text || Utf8Size(*text) + kBom > kMaxAgentConfigBytes) return std::nullopt;
  return text;
}

// A configuration file of at most `maxBytes`. A larger one is not read: `refused` is set and
// the ERROR line "<what> is too large: ..." logged. Absent, and nothing logged, when it cannot
// be read.
std::optional<std::wstring> ReadBoundedConfig(const std::wstring& path, uint64_t maxBytes,
                                              const std::wstring& what, SetupLog& log,
                                              bool& refused) {
  uint64_t size = 0;
  std::optional<std::wstring> text = ReadTextFileUpTo(path, maxBytes, size);
  refused = !text && size > maxBytes;
  if (refused) {
    log.Error(what + L" is too large: " + std::to_wstring(size) + L" bytes; at most " +
              std::to_wstring(maxBytes) + L" are read.");
  }
  return text;
}

}  // namespace

std::optional<std::wstring> FindConfigTemplate(const std::wstring& folder) {
  const std::wstring app = JoinPath(folder, kConfigFileName);
  if (IsRegularFile(app)) return app;
  const std::wstring tmpl = JoinPath(folder, kConfigTemplateFileName);
  if (IsRegularFile(tmpl)) return tmpl;
  return std::nullopt;
}

std::vector<JsonPath> LoadForcePaths(const JsonValue& newConfig, SetupLog& log, bool announce) {
  std::vector<JsonPath> paths;
  for (const std::wstring& entry : StringListAt(newConfig, {L"Setup", L"ForceReplace"})) {
    JsonPath parts = SplitConfigPath(TrimText(entry));
    if (parts.empty()) continue;
    // Only these two spellings are refused; SETUP.x loads but can never match, since the
    // merge drops every root setup member.
    if (parts.front() == L"Setup" || parts.front() == L"setup") {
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

std::vector<std::wstring> KeepInstalledCredentials(const JsonValue& installed, JsonValue& merged,
                                                   const std::vector<JsonPath>& forcePaths) {
  std::vector<std::wstring> done;
  if (!installed.IsObject()) return done;
  const auto installedSection = FindMember(installed.AsObject(), kSection);
  if (installedSection == installed.AsObject().end() || !installedSection->second.IsObject()) {
    return done;
  }
  for (const wchar_t* name : kCredentials) {
    const JsonObject& from = installedSection->second.AsObject();
    const auto kept = FindMember(from, name);
    if (kept == from.end()) continue;
    const JsonValue* now = FindByPath(merged, {kSection, name});
    if (now != nullptr && *now == kept->second) continue;

    const bool forced =
        PathListContains({kSection, name}, forcePaths) || PathListContains({kSection}, forcePaths);
    done.push_back((now == nullptr ? L"removed " : L"replaced ") + std::wstring(kSection) + L"." +
                   name + (forced ? L" (ForceReplace)" : L""));
    // Back under the merged document's spelling of each key, else the installed one.
    if (!merged.IsObject()) merged = JsonValue(JsonObject());
    JsonObject& root = merged.AsObject();
    auto section = FindMember(root, kSection);
    if (section == root.end()) section = root.emplace(installedSection->first, JsonObject()).first;
    if (!section->second.IsObject()) section->second = JsonValue(JsonObject());
    JsonObject& to = section->second.AsObject();
    auto slot = FindMember(to, name);
    if (slot == to.end()) slot = to.emplace(kept->first, JsonValue()).first;
    slot->second = kept->second;
  }
  return done;
}

JsonValue WithoutSetupMetadata(JsonValue config) {
  RemoveMember(config, L"Setup");
  return config;
}

PackageConfig ReadPackageConfig(const std::wstring& payloadRoot) {
  PackageConfig config;
  uint64_t size = 0;
  config.text =
      ReadTextFileUpTo(JoinPath(payloadRoot, kConfigFileName), kMaxConfigTemplateBytes, size);
  if (!config.text && size <= kMaxConfigTemplateBytes) {
    const std::wstring templatePath = JoinPath(payloadRoot, kConfigTemplateFileName);
    if (IsRegularFile(templatePath)) {
      config.fromTemplate = true;
      config.text = ReadTextFileUpTo(templatePath, kMaxConfigTemplateBytes, size);
    }
  }
  if (!config.text && size > kMaxConfigTemplateBytes) config.tooLargeSize = size;
  return config;
}

bool CreateAgentConfig(const std::wstring& installFolder, const PackageConfig& packageConfig,
                       const std::wstring& key, const std::wstring& secret, SetupLog& log) {
  const std::wstring configPath = JoinPath(installFolder, kConfigFileName);
  if (packageConfig.fromTemplate) {
    log.Warn(L"appsettings.json was not found. Creating it from package config template.");
  }
  // What the package brings is bounded like a template at update.
  if (packageConfig.tooLargeSize != 0) {
    log.Error(L"Package appsettings config is too large: " +
              std::to_wstring(packageConfig.tooLargeSize) + L" bytes; at most " +
              std::to_wstring(kMaxConfigTemplateBytes) + L" are read.");
    return false;
  }

  JsonValue root = JsonObject();
  if (packageConfig.text) {
    std::wstring error;
    std::optional<JsonValue> parsed =
        ParseJson(*packageConfig.text, &error, kMaxConfigTemplateDepth);
    if (!parsed) {
      log.Error(L"Cannot parse package appsettings config: " + error);
      return false;
    }
    root = std::move(*parsed);
  }

  // The key and secret go into the file only, never into the log.
  SetStringAtPath(root, {L"FarmConfig", L"ApiKey"}, key);
  SetStringAtPath(root, {L"FarmConfig", L"ApiSecret"}, secret);
  RemoveMember(root, L"Setup");

  const std::optional<std::wstring> written = BoundedConfigText(root);
  if (!written) {
    log.Error(L"appsettings.json would be larger than " + std::to_wstring(kMaxAgentConfigBytes) +
              L" bytes.");
    return false;
  }
  if (!WriteTextFile(configPath, *written)) {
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
  // Whatever a package brings is bounded before it is parsed, so that neither the memory nor
  // the time of the merge (and of every later update reading its result) can explode.
  bool refused = false;
  const std::optional<std::wstring> newText = ReadBoundedConfig(
      *newConfigPath, kMaxConfigTemplateBytes, L"New config template", log, refused);
  if (refused) return std::nullopt;
  if (!newText) {
    log.Error(L"Cannot read new config template.");
    return std::nullopt;
  }
  std::wstring error;
  const std::optional<JsonValue> newConfig = ParseJson(*newText, &error, kMaxConfigTemplateDepth);
  if (!newConfig) {
    log.Error(L"Cannot parse new config template: " + error);
    return std::nullopt;
  }
  const size_t forceCount = StringListAt(*newConfig, {L"Setup", L"ForceReplace"}).size();
  if (forceCount > kMaxForceReplacePaths) {
    log.Error(L"New config template lists " + std::to_wstring(forceCount) +
              L" ForceReplace paths; at most " + std::to_wstring(kMaxForceReplacePaths) +
              L" are accepted.");
    return std::nullopt;
  }

  const std::optional<std::wstring> currentText = ReadBoundedConfig(
      currentPath, kMaxAgentConfigBytes, L"Current appsettings.json", log, refused);
  if (refused) return std::nullopt;
  const std::vector<JsonPath> forcePaths = LoadForcePaths(*newConfig, log, earlier == nullptr);

  MergedAgentConfig merged;
  std::optional<std::wstring> text;
  std::vector<std::wstring> kept;
  if (!currentText) {
    if (earlier == nullptr || !earlier->fromTemplate) {
      log.Warn(
          L"Current appsettings.json not found. Creating it from package template without "
          L"installer-only Setup metadata.");
    }
    text = BoundedConfigText(WithoutSetupMetadata(*newConfig));
    merged.fromTemplate = true;
  } else {
    const std::optional<JsonValue> currentConfig = ParseJson(*currentText, &error);
    if (!currentConfig) {
      log.Error(L"Cannot parse current appsettings.json: " + error);
      return std::nullopt;
    }
    JsonValue config = MergeConfig(*currentConfig, *newConfig, forcePaths);
    RemoveMember(config, L"Setup");
    // The operator's credentials are the one thing a package can never take away.
    kept = KeepInstalledCredentials(*currentConfig, config, forcePaths);
    text = BoundedConfigText(config);
  }
  if (!text) {
    log.Error(L"Merged appsettings.json would be larger than " +
              std::to_wstring(kMaxAgentConfigBytes) + L" bytes.");
    return std::nullopt;
  }
  if (!kept.empty() && earlier == nullptr) {
    std::wstring actions;
    for (const std::wstring& action : kept) actions += (actions.empty() ? L"" : L" and ") + action;
    log.Warn(L"Keeping the installed API credentials: the package's configuration would have " +
             actions + L".");
  }
  merged.text = std::move(*text);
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
  return merged && WriteMergedAgentConfig(installFolder, *merged, log);
}
