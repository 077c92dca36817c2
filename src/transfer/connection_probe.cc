/*
 * Runs stand-alone network diagnostics, one for each step of reaching a server. It does a name
 * lookup with a time limit and a TCP connect that races addresses of alternating families. A TLS
 * handshake has its chain checked separately, so the report can say what was presented and why it
 * fails. An HTTP request follows redirects hop by hop, picks each hop's proxy itself and stops at
 * the first body byte. The libcurl probes share SetCommon and report failures as text inside their
 * result structs.
 */
#include "transfer/connection_probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "transfer/curl_common.h"
#include "transfer/proxy.h"

namespace tavik::transfer {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated, so 1.9 ms reports as 1 ms.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string Millis(std::chrono::milliseconds d) { return fmt::format("{} ms", d.count()); }

// How long one connection attempt has alone before the next address is tried beside it.
constexpr std::chrono::milliseconds kAttemptDelay{250};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The options every probe shares with the product's client.
void SetCommon(CURL* h, const std::string& url, const std::string& proxy, const ProbeTrust& trust,
               std::chrono::milliseconds timeout, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty string makes libcurl use no proxy at all, whatever the proxy environment variables
  // say; otherwise it names the proxy the caller chose.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // An empty no-proxy list exempts no host from the proxy set above.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &internal::OpenSocket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A trust file replaces the built-in roots for both the server and an https proxy; without one,
  // the fallback roots are handed over in memory.
  if (!trust.trust_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.trust_file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, trust.trust_file.c_str());
  } else {
    // With CURL_BLOB_NOCOPY libcurl reads trust.fallback_roots in place, so that text must outlive
    // every transfer on this handle.
    curl_blob blob{const_cast<char*>(trust.fallback_roots.data()), trust.fallback_roots.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

// libcurl's text for a failure, with the credentials of any URL it quotes masked.
std::string CurlFailure(CURLcode rc, const char* errbuf) {
  // libcurl's detailed message in `errbuf` is preferred; when that is empty, the generic text for
  // `rc` is used.
  return MaskURLCredentials(errbuf[0] != '\0' ? std::string_view(errbuf)
                                              : std::string_view(curl_easy_strerror(rc)));
}

// The proxy's answer to the CONNECT request, or 0 when no tunnel was made.
int TunnelStatus(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &code);
  return static_cast<int>(code);
}

// ---- Certificates -------------------------------------------------------------------------

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// "O=Example, CN=api.example.com", in the order the name lists its parts.
std::string NameText(const X509_NAME* name) {
  // Parts are joined by ", " with short field names (CN, O) and RFC 2253 escaping, except for
  // bytes with the high bit set, so UTF-8 names print as they are.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return "";
  X509_NAME_print_ex(
      bio.get(), name, 0,
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB));
  return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* t) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || t == nullptr) return "";
  ASN1_TIME_print(bio.get(), t);
  return BioText(bio.get());
}

// The certificates libcurl collected during the handshake (their PEM form), in the server's order.
std::vector<X509Ptr> PeerChain(CURL* h) {
  std::vector<X509Ptr> chain;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) return chain;
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (curl_slist* field = info->certinfo[i]; field != nullptr; field = field->next) {
      std::string_view text(field->data);
      // Each certificate is a list of "Name:value" fields, and only the "Cert:" field holds the
      // PEM text; a certificate whose PEM does not parse is left out of the chain.
      if (!text.starts_with("Cert:")) continue;
      text.remove_prefix(5);
      Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
      if (!bio) continue;
      if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        chain.emplace_back(cert);
      }
    }
  }
  return chain;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

std::unique_ptr<X509_STORE, StoreDeleter> TrustStore(const ProbeTrust& trust) {
  // A failed allocation returns a null store, which Verify turns into X509_V_ERR_OUT_OF_MEM.
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) return store;
  if (!trust.trust_file.empty()) {
    X509_STORE_load_file(store.get(), trust.trust_file.c_str());
  } else {
    Bio bio(BIO_new_mem_buf(trust.fallback_roots.data(),
                            static_cast<int>(trust.fallback_roots.size())));
    // Reads PEM certificates one after another until the first that does not parse; the store
    // takes its own reference, so this one is freed.
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      X509_STORE_add_cert(store.get(), cert);
      X509_free(cert);
    }
  }
  // As libcurl has OpenSSL verify: a trusted intermediate is enough.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// Verifies `chain` for `host` against the trusted roots; OpenSSL's result code.
long Verify(const std::vector<X509Ptr>& chain, const std::string& host, const ProbeTrust& trust) {
  // A chain with no certificate is reported as unspecified, not as trusted.
  if (chain.empty()) return X509_V_ERR_UNSPECIFIED;
  auto store = TrustStore(trust);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  struct StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted) return X509_V_ERR_OUT_OF_MEM;
  // chain[0] is the server's own certificate and the rest go in as untrusted intermediates;
  // sk_X509_free frees only the stack, so `chain` keeps ownership of the certificates.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) {
    return X509_V_ERR_UNSPECIFIED;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  std::array<unsigned char, 16> ip{};
  if (::inet_pton(AF_INET, host.c_str(), ip.data()) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), ip.data()) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

// The protocol of the last TLS handshake a transfer completed (the server's comes after a https
// proxy's), recorded by an info callback on the contexts libcurl makes (the SSL object libcurl
// hands out after a connect-only transfer is not kept).
int ProtocolSlot() {
  // One ex-data index serves all contexts and is allocated on first use; a static local is
  // initialized only once, even when threads race.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void OnHandshakeInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* protocol =
      static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ProtocolSlot()));
  if (protocol != nullptr) *protocol = SSL_get_version(ssl);
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // libcurl calls this for each SSL_CTX it sets up; `userp` is the string given as
  // CURLOPT_SSL_CTX_DATA (TLSProbe::protocol), which OnHandshakeInfo then fills.
  SSL_CTX_set_ex_data(ctx, ProtocolSlot(), userp);
  SSL_CTX_set_info_callback(ctx, &OnHandshakeInfo);
  return CURLE_OK;
}

}  // namespace

// These codes mean the chain leads to no trusted root, as opposed to expiry, a wrong name or a bad
// signature.
bool IsUntrustedRoot(long code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || code == X509_V_ERR_CERT_UNTRUSTED;
}

ResolveResult Resolve(const std::string& host, std::chrono::milliseconds timeout) {
  ResolveResult out;
  // The request lives on the heap: a lookup that cannot be cancelled after the time-out still
  // writes into it, so it is left to the resolver then.
  struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb request{};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    out.error = ::gai_strerror(rc);
    return out;
  }
  const auto deadline = Clock::now() + timeout;
  int rc = EAI_INPROGRESS;
  // gai_suspend can return early, on a signal for one, so the status is tested again and the
  // remaining time recomputed.
  while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    timespec ts{static_cast<time_t>(left.count() / 1000000000),
                static_cast<long>(left.count() % 1000000000)};
    ::gai_suspend(list, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    // Only a request that gai_cancel confirms cancelled stays owned and is freed on return; after
    // any other answer the resolver may still write to it.
    if (::gai_cancel(&lookup->request) != EAI_CANCELED) (void)lookup.release();
    out.error = fmt::format("no answer within {}", Millis(timeout));
    return out;
  }
  if (rc != 0) {
    out.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return out;
  }
  // Each answered address is kept as text, first occurrence only and in order; `text` fits the
  // longest IPv6 form.
  for (addrinfo* a = lookup->request.ar_result; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, addr, text, sizeof(text)) != nullptr &&
        std::find(out.addresses.begin(), out.addresses.end(), text) == out.addresses.end()) {
      out.addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(lookup->request.ar_result);
  if (out.addresses.empty()) out.error = "no address";
  return out;
}

// Each attempt is a non-blocking connect. A new attempt starts every kAttemptDelay (250 ms) while
// earlier ones stay in flight, or at once when none is, and the first socket to connect wins.
ConnectResult ConnectTCP(const std::vector<std::string>& addresses, int port,
                         std::chrono::milliseconds timeout) {
  ConnectResult out;
  const auto start = Clock::now();
  const auto deadline = start + timeout;

  // The families take turns, the first address's family first, as libcurl's and the other
  // clients' "happy eyeballs" have it: where one family is silently dropped, the other still gets
  // its chance within the time.
  struct Target {
    std::string address;
    std::string where;  // "192.0.2.1:443", "[2001:db8::1]:443"
    sockaddr_storage ss{};
    socklen_t len = 0;
    int fd = -1;
    std::string failure;  // "" while untried or trying
  };
  std::vector<Target> targets;
  std::vector<std::string> failures;
  for (const std::string& address : addresses) {
    Target t;
    t.address = address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&t.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      t.len = sizeof(*v4);
      t.where = fmt::format("{}:{}", address, port);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      t.len = sizeof(*v6);
      t.where = fmt::format("[{}]:{}", address, port);
    } else {
      failures.push_back(address + ": not an address");
      continue;
    }
    targets.push_back(std::move(t));
  }
  if (!targets.empty()) {
    // Interleaves the families, e.g. [6a, 6b, 6c, 4a] becomes [6a, 4a, 6b, 6c], and keeps the
    // order within each family.
    std::vector<Target> first, other;
    for (Target& t : targets) {
      (t.ss.ss_family == targets.front().ss.ss_family ? first : other).push_back(std::move(t));
    }
    targets.clear();
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
      if (i < first.size()) targets.push_back(std::move(first[i]));
      if (i < other.size()) targets.push_back(std::move(other[i]));
    }
  }
  // Closes every socket still open on any return, the winner's too: the result carries only its
  // address and time.
  struct Closer {
    std::vector<Target>& targets;
    ~Closer() {
      for (Target& t : targets) {
        if (t.fd >= 0) ::close(t.fd);
      }
    }
  } closer{targets};

  std::size_t next = 0;  // the next target to try
  auto next_start = start;
  for (;;) {
    // Start the next attempt when its turn came (or nothing else is in flight).
    const bool in_flight =
        std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.fd >= 0; });
    // An attempt that fails at once leaves nothing in flight, so the next address starts without
    // waiting for its turn.
    if (next < targets.size() && (!in_flight || Clock::now() >= next_start)) {
      Target& t = targets[next++];
      // The turn counts from this start: an attempt started at 0 ms lets the next one start at 250
      // ms if it is still pending.
      next_start = Clock::now() + kAttemptDelay;
      t.fd = ::socket(t.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int err = t.fd < 0 ? errno : 0;
      if (t.fd >= 0 && ::connect(t.fd, reinterpret_cast<sockaddr*>(&t.ss), t.len) != 0) {
        err = errno;
      }
      // connect() can succeed at once, e.g. on loopback; EINPROGRESS leaves the attempt in flight.
      if (err == 0) {
        out.address = t.where;
        out.elapsed = Since(start);
        return out;
      }
      if (err != EINPROGRESS) {
        t.failure = std::strerror(err);
        if (t.fd >= 0) ::close(std::exchange(t.fd, -1));
      }
      continue;
    }
    // Reached with nothing in flight only after every address has started, so every one has
    // failed.
    if (!in_flight) break;  // every address failed
    auto now = Clock::now();
    if (now >= deadline) break;
    auto wake = next < targets.size() ? std::min(next_start, deadline) : deadline;
    std::vector<pollfd> polled;
    std::vector<Target*> polled_targets;
    for (Target& t : targets) {
      if (t.fd < 0) continue;
      polled.push_back({t.fd, POLLOUT, 0});
      polled_targets.push_back(&t);
    }
    // Rounded up so that 0.3 ms left polls for 1 ms instead of 0, and the loop does not spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    int n = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    // An interrupted poll just loops; any other poll failure ends the attempts, and the open
    // sockets are reported as unanswered.
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Target& t = *polled_targets[i];
      int err = 0;
      socklen_t elen = sizeof(err);
      if (::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err == 0) {
        out.address = t.where;
        out.elapsed = Since(start);
        return out;
      }
      t.failure = std::strerror(err);
      ::close(std::exchange(t.fd, -1));
    }
  }
  out.elapsed = Since(start);
  // Each target gets one reason: its error, "no answer within ..." while still pending at the
  // deadline, or "not tried within the time" when its turn never came.
  for (const Target& t : targets) {
    std::string why = !t.failure.empty() ? t.failure
                      : t.fd >= 0        ? fmt::format("no answer within {}", Millis(timeout))
                                         : std::string("not tried within the time");
    failures.push_back(t.where + ": " + why);
  }
  out.error =
      failures.empty() ? "no address to connect to" : fmt::format("{}", fmt::join(failures, "; "));
  return out;
}

TLSProbe ProbeTLS(const std::string& url, const std::string& proxy, const ProbeTrust& trust,
                  std::chrono::milliseconds timeout) {
  internal::GlobalInit();
  TLSProbe out;
  auto target = SplitURL(url);
  Easy h(curl_easy_init());
  if (!target || target->scheme != "https") {
    out.error = "not an https URL";
    return out;
  }
  if (!h) {
    out.error = "cannot create a curl handle";
    return out;
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  SetCommon(h.get(), url, proxy, trust, timeout, errbuf.data());
  // The handshake completes whatever the certificate; the chain is checked below, so that the
  // report can say what the server presented and why it is not trusted.
  curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h.get(), CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_DATA, &out.protocol);
  CURLcode rc = internal::Perform(h.get());
  // Read even when the transfer failed, so a proxy that refuses the tunnel (e.g. 403) shows in the
  // report.
  out.tunnel_status = TunnelStatus(h.get());
  if (rc != CURLE_OK) {
    out.error = CurlFailure(rc, errbuf.data());
    return out;
  }
  std::vector<X509Ptr> chain = PeerChain(h.get());
  for (const auto& cert : chain) {
    out.chain.push_back({NameText(X509_get_subject_name(cert.get())),
                         NameText(X509_get_issuer_name(cert.get())),
                         TimeText(X509_get0_notAfter(cert.get()))});
  }
  // Checked against the URL's host with the same roots given to libcurl; a self-signed server, for
  // one, gives X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT and untrusted_root true.
  out.verify_code = Verify(chain, target->host, trust);
  out.verify_error = X509_verify_cert_error_string(out.verify_code);
  out.untrusted_root = IsUntrustedRoot(out.verify_code);
  return out;
}

namespace {

struct HeaderState {
  HTTPProbe* out = nullptr;
  bool aborted = false;  // the body began: stopped on purpose
};

size_t OnProbeHeader(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<HeaderState*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim one): its headers replace the last ones.
    st->out->status = std::string(line);
    st->out->date.clear();
    st->out->content_length.reset();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "date") {
    st->out->date = std::string(value);
  } else if (name == "content-length") {
    std::uint64_t length = 0;
    // from_chars stops at the first non-digit, so "42abc" gives 42, while a value that does not
    // start with a digit leaves content_length unset.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc()) st->out->content_length = length;
  }
  return size * n;
}

// The first body byte ends the transfer: returning CURL_WRITEFUNC_ERROR makes libcurl fail with
// CURLE_WRITE_ERROR, which ProbeHTTP accepts once `aborted` is set, so a GET reads the headers
// only.
size_t OnProbeBody(char*, size_t, size_t, void* userp) {
  static_cast<HeaderState*>(userp)->aborted = true;
  return CURL_WRITEFUNC_ERROR;
}

}  // namespace

HTTPProbe ProbeHTTP(const std::string& method, const std::string& url,
                    const ProxyEnvironment& environment, const ProbeTrust& trust,
                    std::chrono::milliseconds timeout) {
  internal::GlobalInit();
  HTTPProbe out;
  Easy h(curl_easy_init());
  if (!h) {
    out.error = "cannot create a curl handle";
    return out;
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const auto start = Clock::now();
  std::string current = url;
  // Redirects are followed here rather than by libcurl, so each hop's proxy and the https-to-http
  // rule are decided per URL.
  for (int hop = 0;; ++hop) {
    // As the product's client: each hop goes the way its own URL goes.
    const ProxyRoute route = SelectProxy(current, environment);
    if (route.reason == "invalid") {
      out.error =
          fmt::format("the proxy variable {} cannot be used: {}", route.variable, route.match);
      return out;
    }
    // All hops share one time limit: with 5000 ms and a first hop of 1200 ms, the second hop gets
    // 3800 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout - Clock::now());
    if (left.count() <= 0) {
      out.error = fmt::format("no answer within {}", Millis(timeout));
      return out;
    }
    // Clears the previous hop's options while the handle keeps its open connections and caches.
    curl_easy_reset(h.get());
    errbuf[0] = '\0';
    SetCommon(h.get(), current, route.proxy, trust, left, errbuf.data());
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Unlike ProbeTLS, the certificate and host name are verified here, so a chain that does not
    // verify fails the request.
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (method == "HEAD") {
      curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    }
    HeaderState state{&out};
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &OnProbeHeader);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnProbeBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &state);
    CURLcode rc = internal::Perform(h.get());
    out.elapsed = Since(start);
    out.tunnel_status = TunnelStatus(h.get());
    long code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    // The deliberate stop at the body is not a failure; any other error ends the probe with the
    // status line cleared.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.aborted)) {
      out.error = CurlFailure(rc, errbuf.data());
      out.status.clear();
      return out;
    }
    std::string next = internal::RedirectTarget(h.get());
    // A redirect from https to plain http is not followed, nor one that comes after kMaxRedirects
    // hops; that redirect answer is then reported itself.
    if (!next.empty() && hop < internal::kMaxRedirects &&
        !(internal::IsHTTPS(current) && !internal::IsHTTPS(next))) {
      current = std::move(next);
      continue;
    }
    out.status_code = static_cast<int>(code);
    out.status = internal::StatusText(out.status, code);
    return out;
  }
}

}  // namespace tavik::transfer
