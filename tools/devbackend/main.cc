// tavik-devbackend: the development backend for end-to-end tests and the demo. See README.md,
// "Development backend". Runs until SIGINT or SIGTERM, then exits 0; exits 2 for bad flags and 1
// when it cannot start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devbackend/dev_backend.h"
#include "devbackend/files.h"
#include "logging/logger.h"

namespace {

// Printed whole for -h, --help and -help, and after the reason for any bad flag.
constexpr const char* kUsage = R"(Usage: tavik-devbackend --data-dir DIR (--jwt-key KEY | --jwt-key-file FILE) [flags]

  --data-dir DIR        holds config.json, downloads/, certs/ and ready.json unless placed elsewhere
  --jwt-key KEY         the request-signing key of the supervisor under test
  --jwt-key-file FILE   the same, read from a file (one trailing line end is dropped)
  --listen ADDR         the IPv4 address to listen on and to name in the URLs (default 127.0.0.1)
  --http-port N         HTTP port, 0 for any free port (default 0)
  --tls                 also serve HTTPS with a certificate made at start
  --https-port N        HTTPS port, 0 for any free port (default 0)
  --tls-name NAME       another name (or address) of the server certificate; repeatable
  --cert-dir DIR        where ca.pem, server.pem and server-key.pem are written (default DIR/certs)
  --config FILE         the operator's configuration answer (default DIR/config.json)
  --download-dir DIR    the download server's files (default DIR/downloads)
  --ready-file FILE     written once serving: ports, URLs, CA file, packages (default DIR/ready.json)
  --agent-version V     demo agent version to pack at start; repeatable (default 1.0.0)
  --demo-agent FILE     the demo agent executable to pack (default: the one built beside this)
  --rollbar-token T     require this access token on error-tracking items (default: any)
  --signing-key FILE    the minisign secret key (unencrypted) that signs every package it makes,
                        <package>.minisig (default: the development release key)
  --unsigned            serve the packages it makes without a signature
  --spread-intervals    hand each supervisor next_request_interval_sec shortened to the time to
                        its own slot of the interval (from its ID), spreading a fleet's polls
)";

// Exit code 2 marks usage errors, apart from start-up failures, which return 1.
int BadFlags(const std::string& why) {
  std::fprintf(stderr, "tavik-devbackend: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// At most five digits keeps std::stoi from overflowing. "99999" parses and is then refused by the
// range check, while "0" is accepted. out is set before that check, but a false answer ends main
// at once.
bool ParsePort(const std::string& text, int& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out = std::stoi(text);
  return out <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  using tavik::devbackend::Options;
  Options options;
  std::vector<std::string> versions;
  std::string jwt_key_file;
  bool have_jwt_key = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help" || name == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // One or two leading dashes are accepted, so -tls and --tls are the same flag.
    if (!name.starts_with("-")) return BadFlags("unexpected argument " + name);
    name.erase(0, name.starts_with("--") ? 2 : 1);
    // The three switches are matched before the "=" split, so "--tls=1" becomes name "tls" with
    // value "1" and is refused as an unknown flag.
    if (name == "tls") {
      options.tls = true;
      continue;
    }
    if (name == "unsigned") {
      options.sign = false;
      continue;
    }
    if (name == "spread-intervals") {
      options.spread_intervals = true;
      continue;
    }
    std::string value;
    // A value follows "=" in the same argument or is the next argument, so "--http-port=8080" and
    // "--http-port 8080" both give 8080. A repeated single-valued flag keeps its last value, while
    // tls-name and agent-version collect every value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= args.size()) return BadFlags("flag needs a value: --" + name);
      value = args[++i];
    }
    if (name == "data-dir") {
      options.data_dir = value;
    } else if (name == "config") {
      options.config_file = value;
    } else if (name == "download-dir") {
      options.download_dir = value;
    } else if (name == "cert-dir") {
      options.cert_dir = value;
    } else if (name == "ready-file") {
      options.ready_file = value;
    } else if (name == "listen") {
      in_addr addr{};
      // The text is only checked to be a dotted IPv4 address; the text itself is stored, not the
      // parsed address.
      if (inet_pton(AF_INET, value.c_str(), &addr) != 1) return BadFlags("bad address " + value);
      options.listen_address = value;
    } else if (name == "http-port") {
      if (!ParsePort(value, options.http_port)) return BadFlags("bad port " + value);
    } else if (name == "https-port") {
      if (!ParsePort(value, options.https_port)) return BadFlags("bad port " + value);
    } else if (name == "jwt-key") {
      options.jwt_key = value;
      have_jwt_key = true;
    } else if (name == "jwt-key-file") {
      jwt_key_file = value;
    } else if (name == "tls-name") {
      options.tls_names.push_back(value);
    } else if (name == "rollbar-token") {
      options.rollbar_token = value;
    } else if (name == "agent-version") {
      versions.push_back(value);
    } else if (name == "demo-agent") {
      options.demo_agent = value;
    } else if (name == "signing-key") {
      options.signing_key = value;
    } else {
      return BadFlags("unknown flag --" + name);
    }
  }
  if (options.data_dir.empty()) return BadFlags("--data-dir is required");
  // Fails when both or neither are given. An empty --jwt-key-file= counts as absent, while
  // --jwt-key with an empty value counts as given.
  if (have_jwt_key == !jwt_key_file.empty()) {
    return BadFlags("give exactly one of --jwt-key and --jwt-key-file");
  }
  if (!jwt_key_file.empty()) {
    auto key = tavik::devbackend::ReadWholeFile(jwt_key_file);
    if (!key) return BadFlags(key.error().Message());
    // One line end at most: "key\r\n" becomes "key", but "key\n\n" becomes "key\n".
    if (key->ends_with("\n")) key->pop_back();
    if (key->ends_with("\r")) key->pop_back();
    options.jwt_key = *key;
  }
  // Given versions replace the default list whole instead of adding to it.
  if (!versions.empty()) options.agent_versions = versions;

  // The signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked rather than handled: a SIGINT or SIGTERM stays pending for sigwait instead of ending
  // the process through its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavik::devbackend::DevBackend backend(std::move(options));
  if (auto st = backend.Start(); !st) {
    std::fprintf(stderr, "tavik-devbackend: cannot start: %s\n", st.error().Message().c_str());
    // Same shutdown order as after a signal, Stop and then logging::Wait, before exiting with 1.
    backend.Stop();
    tavik::logging::Wait();
    return 1;
  }
  // One line that scripts can read instead of the ready file.
  std::printf("READY %s\n", backend.ReadyInfo().dump().c_str());
  // Flushed at once because stdout is block-buffered when it is a pipe, and a script may be
  // waiting for this line.
  std::fflush(stdout);

  int sig = 0;
  // Returns with the number of whichever blocked signal arrives first; that number is printed
  // after shutdown.
  sigwait(&signals, &sig);
  backend.Stop();
  tavik::logging::Wait();
  std::printf("tavik-devbackend: stopped by signal %d\n", sig);
  return 0;
}
