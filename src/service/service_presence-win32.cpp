/*
 * Reports whether services are installed by opening each name, with query-status rights only,
 * through a single service manager connection and closing each handle at once.
 */
#include <windows.h>

#include "service/service_presence.h"

bool ServiceExists(const std::wstring& name) { return ServicesExist({name}).front(); }

std::vector<bool> ServicesExist(const std::vector<std::wstring>& names) {
  std::vector<bool> exist(names.size(), false);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // Without a manager connection, every name reads as absent.
  if (manager == nullptr) return exist;
  for (size_t i = 0; i < names.size(); ++i) {
    SC_HANDLE service = OpenServiceW(manager, names[i].c_str(), SERVICE_QUERY_STATUS);
    exist[i] = service != nullptr;
    if (service != nullptr) CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return exist;
}
