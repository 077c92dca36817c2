/*
 * Gathers the -status report from StatusInputs and prints it as text or JSON. Each Add function
 * fills its own part of the report. Reads go through the input callbacks, the preloaded state and
 * the files under the home. Failures become error fields of the report rather than failures of the
 * command. The exit status depends only on the service state.
 */
#include "service/status_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "apps/agent/agent.h"
#include "apps/version_file.h"
#include "base/format.h"
#include "service/service.h"
#include "service/service_route.h"
#include "settings/home_layout.h"
#include "signing/package_check.h"
#include "state/version.h"
#include "status/incidents.h"
#include "transfer/proxy.h"
#include "utils/files.h"
#include "utils/masking.h"

namespace tavik::service {

namespace {

namespace fs = std::filesystem;

// The version file's content, trimmed; "" when there is none. Not logged: the report is quiet.
std::string InstalledVersion(const fs::path& folder) {
  auto text = utils::ReadFromFile((folder / apps::kVersionFileName).string());
  // A version file that cannot be read gives "", the same as a missing one.
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

void AddService(const StatusInputs& in, status::Report& r) {
  r.service_manager = in.manager_name;
  // Without a view callback the state is "unknown" and no manager is queried.
  if (!in.service_view) {
    r.service_state = "unknown";
    r.service_error = "no service manager";
    return;
  }
  auto view = in.service_view();
  if (!view) {
    r.service_state = "unknown";
    r.service_error = view.error().Message();
    return;
  }
  switch (view->status) {
    case platform::ServiceStatus::kRunning:
      r.service_state = "running";
      // A PID is recorded only for a running service.
      r.service_pid = view->pid;
      break;
    case platform::ServiceStatus::kStopped:
      r.service_state = "stopped";
      break;
    case platform::ServiceStatus::kNotInstalled:
      r.service_state = "not installed";
      break;
  }
}

void AddProxy(const StatusInputs& in, status::Report& r) {
  ServiceRouteSources sources;
  sources.view = in.service_view;
  sources.unmanaged = in.unmanaged_supervisor;
  sources.process_environment = in.process_environment;
  sources.installed = in.service_environment;
  sources.definition = in.manager_name == "darwin-launchd" ? "job" : "unit";
  ServiceRoute found = FindServiceRoute(sources);
  if (!found.found) {
    // Relies on the exact text FindServiceRoute uses. "No service installed" is not shown as an
    // error, while every other reason is.
    r.proxy_error = found.source == "no service installed" ? std::string() : found.source;
    return;
  }
  status::Report::Proxy proxy;
  proxy.definition = sources.definition;
  proxy.pid = found.pid;
  proxy.source = found.source;
  const transfer::ProxyEnvironment& variables = found.variables;
  // Listed in kProxyVariables order rather than map order, with values redacted.
  for (std::string_view name : transfer::kProxyVariables) {
    auto it = variables.find(std::string(name));
    if (it != variables.end()) {
      proxy.variables.emplace_back(name, transfer::RedactProxyURL(it->second));
    }
  }
  // Each pair links an input URL to its report entry. Selection uses the unmasked variables, and
  // only the displayed proxy is redacted.
  for (auto [url, route] :
       {std::pair{&in.api_url, &proxy.api}, std::pair{&in.download_url, &proxy.download}}) {
    transfer::ProxyRoute chosen = transfer::SelectProxy(*url, variables);
    route->url = *url;
    route->proxy = transfer::RedactProxyURL(chosen.proxy);
    route->text = chosen.Describe();
  }
  r.proxy = std::move(proxy);
}

void AddLink(const StatusInputs& in, status::Report& r) {
  std::string path = settings::HomeLayout(in.home).ExecutableLink();
  struct stat st {};
  // lstat examines the link itself, not its target. A missing link leaves both link fields empty.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISLNK(st.st_mode)) {
    r.link_target = path + " (not a link)";
    return;
  }
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) {
    r.link_target = path + " (unreadable: " + ec.message() + ")";
    return;
  }
  r.link_target = target.string();
  // The version is the name of the target's parent folder. For example,
  // /opt/tavik/1.2.3/TavikSupervisorService gives "1.2.3", and so does the relative target
  // 1.2.3/TavikSupervisorService.
  r.link_version = target.parent_path().filename().string();
}

void AddState(const StatusInputs& in, status::Report& r) {
  // A load error is recorded, and any state that is present is still reported.
  if (!in.state_load) r.state_error = in.state_load.error().Message();
  if (in.state == nullptr) return;
  const state::InternalState& s = *in.state;
  r.supervisor_id = s.SupervisorID();
  r.environment = s.Env();
  r.mac_address = s.MacAddress();
  r.deployment_key_masked = utils::MaskKeepLast5(s.DeploymentKey());
  for (const auto& [version, at] : s.SkippedVersions()) {
    // The state file holds any year (a null moment is the year 1); none past what a SysTime holds.
    auto t = status::TimeFromUnix(at.seconds, at.nanos);
    // A time outside the SysTime range keeps its version entry, with no time.
    r.skipped_versions[version] = t ? std::optional(*t) : std::nullopt;
  }
  auto app = s.GetAppByName(apps::agent::kName);
  // A record named like the agent but not of the Agent type is reported as no agent.
  if (auto* agent = dynamic_cast<apps::agent::Agent*>(app.get())) {
    r.has_agent = true;
    r.agent_id = agent->GetID();
    r.agent_key_masked = utils::MaskKeepLast5(agent->GetSecretKey());
    r.agent_instructed_version = agent->GetVersion();
    r.agent_action = agent->GetAction();
    const fs::path folder = settings::HomeLayout(in.home).App(apps::agent::kName);
    r.agent_installed_version = InstalledVersion(folder);
    r.latest_incident = status::LatestIncident((folder / status::kIncidentsDirName).string());
  }
  if (auto browser = s.GetAppByName("chromium")) {
    r.has_browser = true;
    r.browser_version = browser->GetVersion();
  }
}

// The applications' failing instructions, from their stored records.
void AddHeldInstructions(const StatusInputs& in, status::Report& r) {
  if (in.state == nullptr) return;
  for (const auto& [name, app] : in.state->Apps()) {
    apps::InstructionHold hold = app->Hold();
    if (hold.Empty()) continue;
    status::Report::HeldInstruction h;
    h.application = name;
    h.instruction = hold.Describe();
    h.failures = hold.failures;
    h.last_error = utils::MaskSensitive(hold.last_error);
    // next_try holds seconds since the epoch and is shown only while the hold holds an instruction
    // back.
    if (hold.HoldsAny()) h.next_try = base::SysTime(std::chrono::seconds(hold.next_try));
    r.held_instructions.push_back(std::move(h));
  }
}

void AddDocument(const StatusInputs& in, status::Report& r) {
  std::string path = settings::HomeLayout(in.home).StatusFile();
  // Separates a missing status file from one that exists but cannot be read or parsed.
  if (::access(path.c_str(), F_OK) != 0) {
    r.document_error = "no status file (" + path + ")";
    return;
  }
  auto text = utils::ReadFromFile(path);
  if (!text) {
    r.document_error = text.error().Message();
    return;
  }
  auto doc = status::ParseStatusDocument(*text);
  if (!doc) {
    r.document_error = doc.error().Message();
    return;
  }
  r.document = std::move(*doc);
}

}  // namespace

status::Report GatherReport(const StatusInputs& in) {
  status::Report r;
  r.version = std::string(state::Version);
  r.package_signatures = signing::Describe(signing::BuiltInKeys());
  r.now = in.now;
  AddService(in, r);
  AddLink(in, r);
  AddProxy(in, r);
  AddState(in, r);
  AddHeldInstructions(in, r);
  AddDocument(in, r);
  return r;
}

int PrintStatus(const StatusInputs& inputs, bool json, std::ostream& out) {
  status::Report report = GatherReport(inputs);
  if (json) {
    // Indents by 2, keeps non-ASCII characters, and replaces invalid UTF-8 instead of throwing.
    out << status::RenderJSON(report).dump(2, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace)
        << '\n';
  } else {
    out << status::RenderText(report);
  }
  out.flush();
  // Every state other than "running", including "unknown", gives exit status 1.
  return report.service_state == "running" ? 0 : 1;
}

}  // namespace tavik::service
