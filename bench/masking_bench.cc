// MaskSensitive on a configuration-request-sized body (4 KiB) with several sensitive members, as
// every request and state-file log line goes through it.
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "utils/masking.h"

namespace {

// A request body like the ones the supervisor logs: applications with their records, the host
// description, and credentials that must be masked, padded with interface entries to 4 KiB.
std::string RequestBody() {
  std::string body = fmt::format(
      R"({{"supervisor_id":"1234567","mac_address":"02:42:ac:11:00:02","env":"PROD",)"
      R"("version":"1.6.6","reason":"interval","deployment_key":"dk_{}",)"
      R"("applications":{{"supervisor":{{"current_version":"1.6.6","status":"Running"}},)"
      R"("agent":{{"id":"998877","name":"agent","env":"PROD","version":"3.14.2","action":"install",)"
      R"("last_update_ts":1700000000,"first_install_ts":0,"checksum":"{}","secret_key":"{}",)"
      R"("env_vars":{{"TAVIK_PRIVATE_IPV4":"10.20.30.40"}},"current_version":"3.14.2","status":1}},)"
      R"("chromium":{{"name":"chromium","env":"PROD","version":"120.0.6099.109","action":"install",)"
      R"("last_update_ts":1700000000,"first_install_ts":0,"checksum":"{}","current_version":"120.0.6099.109","status":0}}}},)"
      R"("agent_secret_key" : "{}",)"
      R"("host":{{"hostname":"build-runner-17.example.internal","os_type":"linux","cpu_arch":"amd64",)"
      R"("os_version":"12","platform":"debian","family":"debian","interfaces":[)",
      std::string(40, 'd'), std::string(64, 'a'), std::string(48, 's'), std::string(64, 'c'),
      std::string(48, 'k'));
  for (int i = 0; body.size() < 4096 - 120; ++i) {
    body += fmt::format(
        R"({{"name":"eth{}","mac":"02:42:ac:11:00:{:02x}","addrs":["10.0.{}.{}/24","fe80::42:acff:fe11:{:x}/64"]}},)",
        i, i, i, i + 2, i);
  }
  body.pop_back();
  body += "]}}";
  body.resize(4096, ' ');
  return body;
}

void BM_MaskSensitive4KiBRequest(benchmark::State& state) {
  const std::string body = RequestBody();
  // Five sensitive values of 43, 64, 48, 64 and 48 bytes keep their last five bytes each.
  std::string once = tavik::utils::MaskSensitive(body);
  if (std::count(once.begin(), once.end(), '*') != 38 + 59 + 43 + 59 + 43) {
    state.SkipWithError("the body's sensitive members were not all masked");
    return;
  }
  for (auto _ : state) {
    std::string masked = tavik::utils::MaskSensitive(body);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MaskSensitive4KiBRequest);

}  // namespace
