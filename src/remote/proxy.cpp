#include "remote/proxy.h"

#include "remote/http_client.h"
#include "util/text.h"

std::vector<SessionProxy> SessionProxyOrder(bool machineProxySet) {
  if (machineProxySet) return {SessionProxy::kMachineSetting};
  return {SessionProxy::kDiscovery, SessionProxy::kMachineSetting};
}

std::optional<MachineAuthScheme> ProxyAnswerScheme(const ProxySchemes& offered, SessionProxy way) {
  if (way != SessionProxy::kMachineSetting) return std::nullopt;
  if (offered.negotiate) return MachineAuthScheme::kNegotiate;
  if (offered.ntlm) return MachineAuthScheme::kNtlm;
  return std::nullopt;
}

std::wstring BadStatusReason(uint32_t status, const std::wstring& statusText) {
  std::wstring reason = kReasonBadStatus + std::to_wstring(status);
  const std::wstring text = TrimText(statusText);
  if (status == 407 && !text.empty()) reason += L" (proxy: " + text + L")";
  return reason;
}
