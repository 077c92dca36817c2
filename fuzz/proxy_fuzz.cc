// Fuzzes the choice of a proxy from the proxy variables: the input is the URL and the values of
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY, one a line. Whatever they hold, the choice is made without
// a crash, a chosen proxy names its variable, and what is shown of it (the route's description,
// the redacted URL) carries no password of a proxy URL that has one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "transfer/proxy.h"

namespace {

using tavik::fuzz::Die;

// The password of a proxy URL as the redaction reads it (after the last ':' of the user
// information before the last '@'), when it is long enough to be told apart from the rest.
std::string Password(std::string_view value) {
  if (!tavik::transfer::HasCredentials(value)) return "";
  auto sep = value.find("://");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  std::string_view userinfo = value.substr(start, value.rfind('@') - start);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view password = userinfo.substr(colon + 1);
  // A password that also stands outside the user information (in the host, the scheme or another
  // variable's value) is no finding when it shows there.
  std::string_view rest = value.substr(value.rfind('@'));
  if (password.size() < 8 || rest.find(password) != std::string_view::npos ||
      value.substr(0, start).find(password) != std::string_view::npos)
    return "";
  return std::string(password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 3) {
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  lines.push_back(input);
  lines.resize(4);
  std::string_view url = lines[0];
  tavik::transfer::ProxyEnvironment env;
  if (!lines[1].empty()) env["HTTPS_PROXY"] = std::string(lines[1]);
  if (!lines[2].empty()) env["HTTP_PROXY"] = std::string(lines[2]);
  if (!lines[3].empty()) env["NO_PROXY"] = std::string(lines[3]);

  auto route = tavik::transfer::SelectProxy(url, env);
  if (!route.Direct() && route.variable.empty()) Die("a proxy without its variable", url);
  std::string shown = route.Describe();
  (void)tavik::transfer::SplitURL(url);
  for (int i : {1, 2}) {
    std::string password = Password(lines[i]);
    if (password.empty()) continue;
    if (tavik::transfer::RedactProxyURL(lines[i]).find(password) != std::string::npos)
      Die("the redacted proxy URL shows its password", lines[i]);
    // The URL, NO_PROXY and the other proxy's host are shown as they are; only a password that
    // stands in none of them may not show.
    bool elsewhere = false;
    for (int j : {0, 1, 2, 3}) {
      if (j != i && lines[j].find(password) != std::string_view::npos) elsewhere = true;
    }
    if (!elsewhere && shown.find(password) != std::string::npos)
      Die("the route's description shows a proxy password", shown);
  }
  return 0;
}
