// tavik-fetch URL: one GET through the product's HTTP client, which takes its proxy from this
// process's environment as the supervisor does; for the end-to-end tests of the proxy variables.
// Prints the answer's status ("404 Not Found") and exits 0, or prints "error: <why>" and exits 1.
#include <cstdio>
#include <string>

#include "transfer/curl_http_client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavik-fetch URL\n");
    return 2;
  }
  tavik::transfer::CurlHTTPClientOptions options;
  options.timeout = std::chrono::seconds(10);
  tavik::transfer::CurlHTTPClient client(options);
  auto r = client.Do({"GET", argv[1], "", {}}, {});
  if (!r) {
    std::printf("error: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r->status.c_str());
  return 0;
}
