/*
 * Assembles the inputs of the host diagnosis and prints its report. GatherCheck collects the URLs,
 * the proxy route the service would use, the service manager's view, disk space and state-file
 * facts; many of these are callables that run only during the diagnosis. GatherSignatureCheck
 * prepares the package-signature check. PrintCheck runs that check after the diagnosis, using the
 * proxy environment GatherCheck chose, appends its steps to the report, renders text or JSON, and
 * returns 0 when the report is ok and 1 otherwise.
 */
#include "service/check_command.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "api/endpoints.h"
#include "api/send_request.h"
#include "apps/agent/agent.h"
#include "apps/download_server.h"
#include "service/check_signatures.h"
#include "service/handover.h"
#include "service/service.h"
#include "service/service_route.h"
#include "settings/home_layout.h"
#include "settings/settings.h"
#include "transfer/curl_http_client.h"

namespace tavik::service {

// The keys and the fetch function are always set. The package and its URL stay empty unless the
// state holds an agent app whose version passes ContainsVersion.
SignatureCheckInputs GatherSignatureCheck(const CheckInputs& in,
                                          const transfer::ProxyEnvironment& proxies,
                                          std::chrono::milliseconds timeout) {
  SignatureCheckInputs out;
  out.keys = signing::BuiltInKeys();
  // Through the route the service would take, as the diagnosis' own steps.
  out.fetch = [proxies, timeout](const std::string& url) {
    // A fresh client is made for each fetch, routed through the proxies the caller chose.
    transfer::CurlHTTPClient client(transfer::CurlHTTPClientOptions{.proxy_environment = proxies});
    return signing::FetchSignature(client, {}, url, timeout);
  };
  if (in.state == nullptr) return out;
  auto app = in.state->GetAppByName(apps::agent::kName);
  if (auto* agent = dynamic_cast<apps::agent::Agent*>(app.get())) {
    std::string version = agent->GetVersion();
    if (settings::ContainsVersion(version)) {
      out.package = {std::string(apps::agent::kName), version, apps::agent::getOS(),
                     apps::agent::getArch()};
      out.package_url = apps::DownloadBaseURL() + api::AgentPackagePath(agent->GetEnv(),
                                                                        out.package.os, version,
                                                                        out.package.arch);
    }
  }
  return out;
}

check::Inputs GatherCheck(const CheckInputs& in) {
  check::Inputs out;
  const settings::HomeLayout home(in.home);
  // Without a loaded state, the API URL comes from an empty environment name.
  const std::string env = in.state != nullptr ? in.state->Env() : std::string();
  out.api_url = api::BaseURL(env);
  out.download_url = apps::DownloadBaseURL();
  if (in.state != nullptr) {
    auto app = in.state->GetAppByName(apps::agent::kName);
    if (auto* agent = dynamic_cast<apps::agent::Agent*>(app.get())) {
      std::string version = agent->GetVersion();
      if (settings::ContainsVersion(version)) {
        out.download_url += api::AgentPackagePath(agent->GetEnv(), apps::agent::getOS(), version,
                                                  apps::agent::getArch());
        out.download_what = fmt::format("the agent {} package", version);
      }
    }
  }

  out.own_environment = transfer::ProxyEnvironmentFromProcess();
  out.proxy_environment = out.own_environment;
  out.unmanaged_supervisor = [home = in.home] { return singleInstanceLockHolder(home); };
  ServiceRoute route = FindServiceRoute(RouteSourcesOf(in.manager, in.home));
  // The proxy variables default to this command's own and are replaced by the service route's only
  // when a route is found. The source text then says where the route's variables came from.
  if (route.found) {
    out.proxy_environment = std::move(route.variables);
    out.proxy_source = route.source;
  } else {
    out.proxy_source = route.source.empty()
                           ? "this command's environment"
                           : fmt::format("this command's environment ({})", route.source);
  }
  if (in.manager != nullptr) {
    out.manager_name = in.manager->Platform();
    out.service_view = [m = in.manager] { return m->View(); };
  }

  const transfer::CurlHTTPClient& client = transfer::DefaultHTTPClient();
  out.trust_file = client.TrustFile();
  out.flavour = std::string(settings::OS());
  out.home = in.home;
  out.free_bytes = [home = in.home]() -> base::Result<std::uint64_t> {
    struct statvfs st {};
    if (::statvfs(home.c_str(), &st) != 0)
      return base::Fail(base::PathError("statvfs", home, errno));
    // Blocks available to unprivileged users times the fragment size: 1000 blocks of 4096 bytes
    // gives 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  };
  out.state_path = home.StateFile();
  out.state_exists = ::access(out.state_path.c_str(), F_OK) == 0;
  out.state_load = in.state_load;
  auto exe = platform::StartedExecutablePath();
  // When the started path cannot be determined, program is left empty.
  if (exe) out.program = std::filesystem::path(*exe).filename().string();
  out.now = [] { return base::SysTime(std::chrono::system_clock::now()); };
  return out;
}

int PrintCheck(const CheckInputs& inputs, bool json, std::ostream& out,
               std::chrono::milliseconds step_timeout) {
  check::Inputs in = GatherCheck(inputs);
  check::Report report = check::Diagnose(
      in, check::RealNetwork({in.trust_file, transfer::FallbackRootsPEM()}, step_timeout));
  for (auto& step :
       SignatureSteps(GatherSignatureCheck(inputs, in.proxy_environment, step_timeout))) {
    report.steps.push_back(std::move(step));
  }
  if (json) {
    // The output is indented by two spaces, and invalid UTF-8 is replaced rather than causing a
    // throw.
    out << check::RenderJSON(report).dump(2, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace)
        << '\n';
  } else {
    out << check::RenderText(report);
  }
  out.flush();
  return report.Ok() ? 0 : 1;
}

}  // namespace tavik::service
