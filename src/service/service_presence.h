// Whether a Windows service is installed on this machine.
#pragma once

#include <string>
#include <vector>

// True when the named service can be opened for a status query on the local machine.
bool ServiceExists(const std::wstring& name);

// ServiceExists for each name, in order, asking one connection to the service manager.
std::vector<bool> ServicesExist(const std::vector<std::wstring>& names);
