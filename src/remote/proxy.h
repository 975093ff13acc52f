// The machine's web proxy: in which order a session looks for it, and what the program
// answers a proxy that wants to know who is asking. Plain decisions; the WinHTTP calls are in
// http_client-win32.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One way to open a WinHTTP session.
enum class SessionProxy {
  kMachineSetting,  // the machine's WinHTTP proxy (netsh winhttp set proxy), else direct
  kDiscovery,       // the proxy Windows discovers (WPAD, PAC), Windows 8.1 and later
};

// The ways to try, first to last: a proxy an administrator set for the machine is used alone;
// otherwise discovery, then the machine's setting (direct) where discovery is refused.
std::vector<SessionProxy> SessionProxyOrder(bool machineProxySet);

// The authentication schemes a proxy offers in its 407 answer.
struct ProxySchemes {
  bool negotiate = false;
  bool ntlm = false;
  bool basic = false;
  bool digest = false;
};

// A scheme the program answers with its own account (the machine account, as SYSTEM).
enum class MachineAuthScheme { kNegotiate, kNtlm };

// The scheme to answer a proxy's 407 with: Negotiate, else NTLM; none when the proxy wants
// only credentials the program does not have (Basic, Digest), which it never sends, and none
// for a proxy that was discovered rather than set by an administrator (anyone on the network
// can answer discovery, and must not collect the machine account's answer).
std::optional<MachineAuthScheme> ProxyAnswerScheme(const ProxySchemes& offered, SessionProxy way);

// The reason for a final status that is not a success: "HTTP status is not success: <status>",
// and for a proxy's 407 also the proxy's own words, " (proxy: <status text>)", when it sent any.
std::wstring BadStatusReason(uint32_t status, const std::wstring& statusText);
