#include "remote/proxy.h"

#include <gtest/gtest.h>

TEST(SessionProxyOrder, AMachineSettingIsUsedAloneElseDiscoveryThenTheSetting) {
  EXPECT_EQ(SessionProxyOrder(true), std::vector<SessionProxy>{SessionProxy::kMachineSetting});
  EXPECT_EQ(SessionProxyOrder(false),
            (std::vector<SessionProxy>{SessionProxy::kDiscovery, SessionProxy::kMachineSetting}));
}

TEST(ProxyAnswerScheme, AnswersOnlyTheSetProxyWithTheMachineAccountNeverWithCredentialsItLacks) {
  struct Case {
    ProxySchemes offered;
    std::optional<MachineAuthScheme> expected;
  };
  const Case cases[] = {
      {{.negotiate = true, .ntlm = true, .basic = true}, MachineAuthScheme::kNegotiate},
      {{.negotiate = true}, MachineAuthScheme::kNegotiate},
      {{.ntlm = true, .basic = true, .digest = true}, MachineAuthScheme::kNtlm},
      {{.basic = true}, std::nullopt},
      {{.digest = true}, std::nullopt},
      {{.basic = true, .digest = true}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyAnswerScheme(c.offered, SessionProxy::kMachineSetting), c.expected)
        << c.offered.negotiate << c.offered.ntlm << c.offered.basic << c.offered.digest;
    // A discovered proxy may be anyone's: it gets no answer at all.
    EXPECT_EQ(ProxyAnswerScheme(c.offered, SessionProxy::kDiscovery), std::nullopt);
  }
}

TEST(BadStatusReason, NamesTheProxysOwnWordsOnlyForItsAuthenticationDemand) {
  EXPECT_EQ(BadStatusReason(407, L"Proxy Authentication Required"),
            L"HTTP status is not success: 407 (proxy: Proxy Authentication Required)");
  EXPECT_EQ(BadStatusReason(407, L""), L"HTTP status is not success: 407");
  EXPECT_EQ(BadStatusReason(404, L"Not Found"), L"HTTP status is not success: 404");
  EXPECT_EQ(BadStatusReason(403, L"Forbidden"), L"HTTP status is not success: 403");
}
