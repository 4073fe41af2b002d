// Which proxy the environment names for an address: the variables libcurl
// reads, in its order, and the hosts no_proxy exempts.
#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tests/fakes/scoped_variable.h"

namespace bm::net {
namespace {

using fakes::ScopedVariable;

TEST(ProxyEnv, NoProxyExemptsHostsDomainsAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"box.local", "box.local", true},
      {"box.local", "BOX.LOCAL.", true},
      {".example.com", "api.example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"api.example.com", "example.com", false},
      {"localhost, 192.168.77.5 ,box", "192.168.77.5", true},
      {"192.168.0.0/16", "192.168.77.5", true},
      {"192.168.0.0/16", "192.169.0.1", false},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"fe80::1", "[fe80::1]", true},
      {"", "box.local", false},
      {",,", "box.local", false},
  };
  for (const Case& c : cases) EXPECT_EQ(no_proxy_exempts(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(ProxyEnv, TheVariablesAreReadAsLibcurlReadsThem) {
  ScopedVariable clear_http("http_proxy", ""), clear_https("https_proxy", ""), clear_https_upper("HTTPS_PROXY", "");
  ScopedVariable clear_all("all_proxy", ""), clear_all_upper("ALL_PROXY", "");
  ScopedVariable clear_no("no_proxy", ""), clear_no_upper("NO_PROXY", "");
  EXPECT_EQ(proxy_for("http://192.168.77.5:11434/v1"), std::nullopt);
  {
    // HTTP_PROXY in capitals is never read: under CGI it is a request header.
    ScopedVariable upper("HTTP_PROXY", "http://10.9.9.9:3128");
    EXPECT_EQ(proxy_for("http://192.168.77.5:11434/v1"), std::nullopt);
  }
  ScopedVariable http("http_proxy", "http://me:proxy-pw@10.9.9.9:3128");
  auto p = proxy_for("http://192.168.77.5:11434/v1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://me:proxy-pw@10.9.9.9:3128");
  EXPECT_EQ(p->variable, "http_proxy");
  EXPECT_EQ(p->where, "10.9.9.9:3128");  // never the proxy's password
  EXPECT_EQ(proxy_for("https://models.example/v1"), std::nullopt);
  // For https: its own variables, then the one for everything.
  for (const auto& [name, value, where] : {std::tuple{"HTTPS_PROXY", "proxy.example:8080", "proxy.example:8080"},
                                           std::tuple{"ALL_PROXY", "socks5://10.1.1.1:1080", "10.1.1.1:1080"}}) {
    ScopedVariable set(name, value);
    auto s = proxy_for("https://models.example/v1");
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->variable, name);
    EXPECT_EQ(s->where, where);
  }
  {
    ScopedVariable upper("NO_PROXY", "192.168.0.0/16");
    EXPECT_EQ(proxy_for("http://192.168.77.5:11434/v1"), std::nullopt);
    ScopedVariable lower("no_proxy", "other.example");  // read first, so it decides
    EXPECT_TRUE(proxy_for("http://192.168.77.5:11434/v1"));
  }
}

}  // namespace
}  // namespace bm::net
