#include "store/endpoints.h"

#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "store/url_parse.h"

namespace bm::store::endpoints {
namespace {

const std::string kRule1 = "Enter the server's address. Ollama's is http://localhost:11434/v1.";
const std::string kRule2 =
    "The address needs http:// or https:// in front of it, like http://localhost:11434/v1.";
const std::string kRule3 =
    "That is not an address Brindlemoor can call. It looks like http://localhost:11434/v1.";
std::string rule3(const std::string& reason) {
  return "That is not an address Brindlemoor can call: " + reason + ". It looks like http://localhost:11434/v1.";
}
const std::string kZone =
    "\"%25eth0\" after the IPv6 address names a network interface (a zone), which a web address cannot carry. Use "
    "the server's IPv4 address or its name on your network instead";
std::string unspecified(const std::string& host) {
  return host + " is not an address a server can be reached at: a server set to listen on it answers on every "
                "address of its machine. Use 127.0.0.1 or localhost for a server on this computer, or the machine's "
                "address on your network.";
}
const std::string kRule5 =
    "Take the username and password out of the address. A key goes in the key field, where the "
    "keyring holds it and nothing prints it.";
const std::string kRule6 =
    "Leave off anything after the path. Brindlemoor adds /models and /chat/completions to this "
    "address itself.";
const std::string kRule8 =
    "A server on the internet has to be https://. Plain http would send your notes across the "
    "network in the clear.";

struct Accepted {
  const char* input;
  const char* authority;
  const char* base_url;
  EndpointClass klass;
};

TEST(Endpoints, AcceptedAddresses) {
  using C = EndpointClass;
  const Accepted cases[] = {
      {"http://localhost:11434/v1/", "localhost:11434", "http://localhost:11434/v1", C::Loopback},
      {"  http://localhost:11434/v1//  ", "localhost:11434", "http://localhost:11434/v1", C::Loopback},
      {"http://LOCALHOST.:11434", "localhost.:11434", "http://LOCALHOST.:11434", C::Loopback},
      {"http://localhost.:11434/v1", "localhost.:11434", "http://localhost.:11434/v1", C::Loopback},
      {"http://192.168.1.20.:8080", "192.168.1.20:8080", "http://192.168.1.20.:8080", C::PrivateNetwork},
      {"http://127.0.0.1.:11434", "127.0.0.1:11434", "http://127.0.0.1.:11434", C::Loopback},
      {"http://box.local.:1234", "box.local.:1234", "http://box.local.:1234", C::PrivateNetwork},
      {"http://ollama.localhost", "ollama.localhost", "http://ollama.localhost", C::Loopback},
      {"http://192.168.1.20:8080", "192.168.1.20:8080", "http://192.168.1.20:8080", C::PrivateNetwork},
      {"http://10.0.0.7", "10.0.0.7", "http://10.0.0.7", C::PrivateNetwork},
      {"http://172.31.255.1", "172.31.255.1", "http://172.31.255.1", C::PrivateNetwork},
      {"http://169.254.3.4", "169.254.3.4", "http://169.254.3.4", C::PrivateNetwork},
      {"http://100.100.1.1", "100.100.1.1", "http://100.100.1.1", C::PrivateNetwork},
      {"http://box.local:1234/v1", "box.local:1234", "http://box.local:1234/v1", C::PrivateNetwork},
      {"http://[::1]:11434", "[::1]:11434", "http://[::1]:11434", C::Loopback},
      {"http://[::ffff:10.1.2.3]:8080", "[::ffff:a01:203]:8080", "http://[::ffff:10.1.2.3]:8080",
       C::PrivateNetwork},
      {"http://[fe80::1]", "[fe80::1]", "http://[fe80::1]", C::PrivateNetwork},
      {"http://[fd12:3456::1]", "[fd12:3456::1]", "http://[fd12:3456::1]", C::PrivateNetwork},
      {"https://8.8.8.8/v1", "8.8.8.8", "https://8.8.8.8/v1", C::Public},
      {"https://[2001:db8::1]", "[2001:db8::1]", "https://[2001:db8::1]", C::Public},
      {"https://api.example.com:443/v1", "api.example.com", "https://api.example.com:443/v1", C::Public},
      {"https://Api.Example.COM:8443/V1/", "api.example.com:8443", "https://Api.Example.COM:8443/V1",
       C::Public},
      {"http://localhost:80/v1", "localhost", "http://localhost:80/v1", C::Loopback},
      // IPv4 shorthand forms, read as the address libcurl connects to.
      {"http://127.1:11434", "127.0.0.1:11434", "http://127.1:11434", C::Loopback},
      {"http://0x7f.0.0.1", "127.0.0.1", "http://0x7f.0.0.1", C::Loopback},
      {"http://2130706433", "127.0.0.1", "http://2130706433", C::Loopback},
      {"http://0300.0250.1.1", "192.168.1.1", "http://0300.0250.1.1", C::PrivateNetwork},
      // Odd ports and hosts both parsers read alike.
      {"http://localhost:011434", "localhost:11434", "http://localhost:011434", C::Loopback},
      {"http://localhost:", "localhost", "http://localhost:", C::Loopback},
      {"http://loc%61lhost:11434", "localhost:11434", "http://loc%61lhost:11434", C::Loopback},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = classify(c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->authority, c.authority);
    EXPECT_EQ(r->base_url, c.base_url);
    EXPECT_EQ(r->klass, c.klass);
    std::string scheme = std::string(c.input).find("https") != std::string::npos ? "https" : "http";
    EXPECT_EQ(r->origin, scheme + "://" + c.authority);
  }
}

TEST(Endpoints, RefusedAddressesInRuleOrder) {
  struct Refused {
    const char* input;
    std::string message;
  };
  const Refused cases[] = {
      {"", kRule1},
      {" \t\u3000 ", kRule1},
      {"localhost:11434/v1", kRule2},
      {"http:/localhost", kRule2},
      {"://localhost", rule3("http or https goes before ://")},
      {"1http://localhost", rule3("\"1http\" before :// is not http or https")},
      {"http://", rule3("there is no host after ://")},
      {"http://exa mple.com", rule3("there is a space in the host name")},
      {"http://localhost:65536", rule3("the port 65536 is larger than 65535, the highest there is")},
      {"http://localhost:+80", rule3("the port \"+80\" is not a number")},
      {"http://localhost:0x50", rule3("the port \"0x50\" is not a number")},
      {"http://localhost:11434x/v1", rule3("the port \"11434x\" is not a number")},
      {"http://[::1", rule3("the IPv6 address in it has no closing ]")},
      {"http://[1:2:3:4:5:6:7:8:9]", rule3("1:2:3:4:5:6:7:8:9 is not an IPv6 address")},
      {"http://fe80::1:11434", rule3("an IPv6 address goes in square brackets, like http://[fe80::1]:11434")},
      {"http://[fe80::1%25eth0]:11434", rule3(kZone)},
      {"http://[fe80::1%eth0]:11434", rule3("\"%eth0\" after the IPv6 address names a network interface (a zone), "
                                            "which a web address cannot carry. Use the server's IPv4 address or its "
                                            "name on your network instead")},
      {"http://256.1.1.1", rule3("256.1.1.1 is not an IPv4 address: that is four numbers from 0 to 255, joined by dots")},
      {"http://1.2.3.4.5", rule3("1.2.3.4.5 is not an IPv4 address: that is four numbers from 0 to 255, joined by dots")},
      {"http://ex%ample.com", kRule3},  // nothing plainer to say than the sentence itself
      {"ftp://files.example.com", "The address has to start with http:// or https://, not ftp://."},
      {"ws://localhost:11434", "The address has to start with http:// or https://, not ws://."},
      {"Gopher://x", "The address has to start with http:// or https://, not gopher://."},
      {"http://user@localhost:11434", kRule5},
      {"http://user:secret@localhost:11434/v1", kRule5},
      {"http://:secret@localhost:11434", kRule5},
      {"https://127.0.0.1%2f@evil.example", kRule5},
      {"http://localhost:11434/v1?", kRule6},
      {"http://localhost:11434/v1?model=x", kRule6},
      {"http://localhost:11434/v1#", kRule6},
      {"http://8.8.8.8:11434", kRule8},
      {"http://api.example.com/v1", kRule8},
      {"http://mybox:8080", kRule8},
      {"http://local", kRule8},
      {"http://0.0.0.0", unspecified("0.0.0.0")},
      {"http://0.0.0.0:11434/v1", unspecified("0.0.0.0")},
      {"http://0", unspecified("0.0.0.0")},
      {"http://[::]:80", unspecified("[::]")},
      {"http://[::ffff:0.0.0.0]:80", unspecified("[::ffff:0:0]")},
      // Over https too: a client connects to this machine there.
      {"https://0.0.0.0", unspecified("0.0.0.0")},
      {"https://0.0.0.0:8443/v1", unspecified("0.0.0.0")},
      {"https://[::]", unspecified("[::]")},
      {"HTTPS://[0:0::0]:443/v1", unspecified("[::]")},
      {"https://[::ffff:0.0.0.0]", unspecified("[::ffff:0:0]")},
      {"http://0.0.0.1", kRule8},
      {"http://[2001:db8::1]", kRule8},
      {"http://172.32.0.1", kRule8},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = classify(c.input);
    ASSERT_FALSE(r) << r->authority;
    EXPECT_EQ(r.error().kind(), ErrorKind::Msg);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Addresses that the URL standard and libcurl read differently: what would be
// classified is not what would be called, so they are refused.
TEST(Endpoints, ParserDisagreementsAreRefused) {
  const std::string backslash = rule3("a backslash (\\) stands where a / belongs");
  const std::pair<const char*, std::string> cases[] = {
      {"http://localhost\\@evil.example/v1", backslash},  // backslash ends the host for one parser only
      {"http://evil.example\\@localhost:11434", backslash},
      {"http://localhost:11434\\v1", backslash},
      // tabs are dropped by one parser only
      {"http://local\thost:11434/v1", rule3("it holds a tab, a line break or another control character; type it again on one line")},
      {"http://a@b@localhost:11434", rule3("it has more than one @ before the host")},  // userinfo with two @
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto r = classify(input);
    ASSERT_FALSE(r) << r->authority;
    EXPECT_EQ(r.error().message(), message);
  }
}

// The username and password go, read by text alone, so an address that no
// parser accepts loses them too; nothing else of an address changes.
TEST(Endpoints, WithoutCredentialsTakesOutWhatPrecedesTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://me:pw@127.0.0.1:18301/v1", "http://127.0.0.1:18301/v1"},
      {"http://:pw@localhost", "http://localhost"},
      {"https://a@b@host/v1@x", "https://host/v1@x"},  // the last @ of the authority, none of the path
      {"http:me:pw@host", "http:host"},
      {"HTTP:\\\\me:pw@host/v1", "HTTP:\\\\host/v1"},
      {"http://me:pw@[::1:bad/v1", "http://[::1:bad/v1"},
      {"http://host/v1?x=a@b", "http://host/v1?x=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"http://localhost\\@evil.example/v1", "http://localhost\\@evil.example/v1"},
      {"http://127.0.0.1:18301/v1", "http://127.0.0.1:18301/v1"},
      {"http:\t//me:pw@host/v1", "http:\t//host/v1"},  // tabs and line breaks are not read
      {"http:/\n/me:p\tw@host", "http:/\n/host"},
      {"custom://me\\x:pw@host", "custom://host"},  // a backslash ends no other scheme's host
      {"http://a@//me:pw@host", "http:////host"},  // a cut that joins slashes is read again
      {"no address at all", "no address at all"},
      {"", ""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(without_credentials(input), want) << input;
}

// Anything in a text that a URL reader would take for an address with a
// username or password loses them, escaped or not, as a key or a value, in
// JSON or text no reader takes (a stray quote, a string cut off); every other
// byte stays as written.
TEST(Endpoints, WithoutCredentialsInTextCleansEveryAddressAndNothingElse) {
  struct Case {
    const char* input;
    const char* want;
    int cleaned;
  };
  const Case cases[] = {
      {R"({"theme":"sepia", "baseUrl" : "http://me:pw@127.0.0.1:1/v1" })",
       R"({"theme":"sepia", "baseUrl" : "http://127.0.0.1:1/v1" })", 1},
      {R"(["http:\/\/me:pw\u0040h\/v1",{"any":{"deep":" HTTPS://u@h"}}])",
       R"(["http:\/\/h\/v1",{"any":{"deep":" HTTPS://h"}}])", 2},
      {R"({"a":"http:me:pw@h","b":"custom+x://u:p@h","c":"mailto:me@example.com","d":"meet: me@noon"})",
       R"({"a":"http:h","b":"custom+x://h","c":"mailto:me@example.com","d":"meet: me@noon"})", 2},
      // An address as an object key, in JSON any reader takes.
      {R"({"sourceCardExpanded":{"http://me:pw@h:11434":true},"http://u:p@h":1})",
       R"({"sourceCardExpanded":{"http://h:11434":true},"http://h":1})", 2},
      // Inside other words, and behind escaped quotes.
      {R"({"say":"a \"quoted\" http://u:p@h","x":"http://u:p@h?q=a@b"})",
       R"({"say":"a \"quoted\" http://h","x":"http://h?q=a@b"})", 2},
      // A stray unescaped quote earlier: strings no longer pair up.
      {R"({"theme":"sl"ate","baseUrl":"http://me:pw@h/v1","x":"y"})",
       R"({"theme":"sl"ate","baseUrl":"http://h/v1","x":"y"})", 1},
      {R"({"a":"x"y","b":"http:\/\/me:pw@h"})", R"({"a":"x"y","b":"http:\/\/h"})", 1},
      // Cut off inside a string, the "@" escaped.
      {R"({"baseUrl":"http://me:pw\u0040h:1/v1)", R"({"baseUrl":"http://h:1/v1)", 1},
      {R"({"baseUrl":"http://me:pw@h/v1)", R"({"baseUrl":"http://h/v1)", 1},
      {R"({"baseUrl":"http://me:p\u0061ss\u0040)", R"({"baseUrl":"http://)", 1},
      {R"({"baseUrl":"http://me:pw@h/\q"})", R"({"baseUrl":"http://h/\q"})", 1},  // an escape no reader takes
      // A host that starts another address.
      {R"(["http://a@http://u:p@h"])", R"(["http://http://h"])", 2},
      // The path, query and fragment end the authority; a quote ends the string.
      {R"(["http://h/a@b","http://h?a@b","http://h#a@b","http://h","x@y"])",
       R"(["http://h/a@b","http://h?a@b","http://h#a@b","http://h","x@y"])", 0},
      {"{\"n\":\"http://h\xff\"}", "{\"n\":\"http://h\xff\"}", 0},
      // Tabs and line breaks, which a URL reader drops wherever they stand.
      {R"({"name":"http:\t//u:Pw9secret@h","model":"http:/\t/u:Pw9@h","p":"http:\n//u:Pw9@h"})",
       R"({"name":"http:\t//h","model":"http:/\t/h","p":"http:\n//h"})", 3},
      {"[\"ht\ttp://u:Pw9@h\",\"http://u:Pw\t9@h\",\"http://u:Pw9\r\n@h\"]", "[\"ht\ttp://h\",\"http://h\",\"http://h\"]", 3},
      // A cut that joins slashes into another address is read again.
      {R"(["http://a@//u:Pw9@h"])", R"(["http:////h"])", 2},
      // A backslash ends the authority only for the web's own schemes.
      {R"(["custom://a\\b:Pw9@h","http://localhost\\@h","custom:\\\\u:p@h"])",
       R"(["custom://h","http://localhost\\@h","custom:\\\\u:p@h"])", 1},
      // A quote typed into a password of a record no reader takes.
      {R"({"theme":"x","baseUrl":"http://me:pw-55"21@h/v1"})", R"({"theme":"x","baseUrl":"http://h/v1"})", 1},
      {R"({"baseUrl":"http://me:pw-55" 21@h/v1","x":"http://h","y":"z@w"})",
       R"({"baseUrl":"http://h/v1","x":"http://h","y":"z@w"})", 1},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    int cleaned = -1;
    EXPECT_EQ(without_credentials_in_text(c.input, &cleaned), c.want) << c.input;
    EXPECT_EQ(cleaned, c.cleaned) << c.input;
  }
}

// International names go to their ASCII form the same way whatever the
// process's locale: the check does not lean on libcurl's locale-bound IDN
// conversion, and connect_url carries the ASCII host a client should call.
struct International {
  const char* input;
  const char* authority;
  const char* connect_url;
};
const International kInternational[] = {
    {"https://b\xC3\xBC" "cher.example/v1", "xn--bcher-kva.example", "https://xn--bcher-kva.example/v1"},
    {"https://stra\xC3\x9F" "e.example", "xn--strae-oqa.example", "https://xn--strae-oqa.example"},
    {"https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88:8443/api/v1/",
     "xn--r8jz45g.xn--zckzah:8443", "https://xn--r8jz45g.xn--zckzah:8443/api/v1"},
};

void expect_international_names_accepted() {
  for (const auto& c : kInternational) {
    SCOPED_TRACE(c.input);
    auto r = classify(c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->authority, c.authority);
    EXPECT_EQ(r->origin, std::string("https://") + c.authority);
    EXPECT_EQ(r->connect_url, c.connect_url);
    EXPECT_EQ(r->klass, EndpointClass::Public);
  }
}

TEST(Endpoints, InternationalNames) {
  std::string old = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    expect_international_names_accepted();
  }
  std::setlocale(LC_CTYPE, old.c_str());
  auto r = classify("https://b\xC3\xBC" "cher.example/v1/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->base_url, "https://b\xC3\xBC" "cher.example/v1");
  EXPECT_EQ(classify("http://localhost:11434")->connect_url, "http://localhost:11434");
}

// The same in a fresh process started with LC_ALL=C that takes its locale
// from the environment, as a program calling setlocale(LC_ALL, "") does.
TEST(Endpoints, InternationalNamesUnderLcAllC) {
  if (const char* child = std::getenv("BM_ENDPOINTS_LOCALE_CHILD"); child && *child) {
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    expect_international_names_accepted();
    return;
  }
  ChildSpec spec{"/proc/self/exe", {"--gtest_filter=Endpoints.InternationalNamesUnderLcAllC"}};
  spec.env = {{"LC_ALL", "C"}, {"LANG", "C"}, {"BM_ENDPOINTS_LOCALE_CHILD", "1"}};
  auto out = run_child(spec, "", ChildLimits{std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->exit.success()) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
}

TEST(UrlParse, HostsAsTheStandardReadsThem) {
  struct Case {
    const char* input;
    const char* host;  // serialised; nullptr for failure
  };
  const Case cases[] = {
      {"http://0x7F.1", "127.0.0.1"},
      {"http://192.168.0.257", nullptr},
      {"http://192.168.257", "192.168.1.1"},
      {"http://4294967295", "255.255.255.255"},
      {"http://4294967296", nullptr},
      {"http://1.2.3.4.", "1.2.3.4"},
      {"http://08", nullptr},
      {"http://example.08x", "example.08x"},
      {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"http://[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]"},
      {"http://[::1.2.3.4]", "[::102:304]"},
      {"http://[::1.2.3]", nullptr},
      {"http://[1::2::3]", nullptr},
      {"http://EXAMPLE.com", "example.com"},
      {"http://ex%41mple.com", "example.com"},
      {"http://faß.example", "xn--fa-hia.example"},
      {"http://xn--a.example", nullptr},
      {"http:\\\\example.com\\path", "example.com"},
      {"http:///example.com", "example.com"},
      {"http://a^b", nullptr},
      {"http://a%00b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse_url(c.input);
    if (!c.host) {
      EXPECT_FALSE(u) << u->host.serialize();
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host.serialize(), c.host);
  }
}

}  // namespace
}  // namespace bm::store::endpoints
