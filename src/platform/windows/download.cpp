// download_update on Windows: one streamed HTTPS GET with WinHTTP into a fresh installer file.
// The rules (status, length, redirects, digest, progress) are the shared ones of decisions.h; what
// is here is the transport. WinHTTP's own certificate check would use the machine's store, so it
// is switched off and the server's chain is judged here against the built-in roots alone.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "ca_bundle.h"
#include "decisions.h"
#include "text.h"
#include "updater.h"
#include "win.h"

namespace vantory::updater {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::win::utf8;
using platform::win::wide;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr DWORD kBufferSize = 256 * 1024;

struct InternetCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;
struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct EngineCloser {
  void operator()(HCERTCHAINENGINE e) const { CertFreeCertificateChainEngine(e); }
};
struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// WinHTTP's codes have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the secure connection failed";
    case ERROR_WINHTTP_INVALID_URL: return "the address is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address's scheme is not supported";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response is not valid HTTP";
    default: break;
  }
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", n);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return (text.empty() ? std::string("WinHTTP error") : utf8(text)) + " (" + std::to_string(code) + ")";
}

// WinHTTP's own code, or the socket's where WinHTTP passes that on (wine does).
bool timed_out(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// The parts of an https address WinHTTP needs, or nothing when it does not parse as one.
struct Address {
  std::string scheme;
  std::wstring host;  // as in the address: an IPv6 literal keeps its brackets
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

std::optional<Address> parse_address(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
  Address a;
  a.scheme = utf8(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength));
  a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  a.port = parts.nPort;
  a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (a.path.empty()) a.path = L"/";
  // WinHTTP is lenient where libcurl is not: an empty host or an unclosed IPv6 bracket is no address.
  if (a.host.empty() || a.host.find_first_of(L" \t\r\n/\\@") != std::wstring::npos) return std::nullopt;
  const bool opens = a.host.front() == L'[', closes = a.host.back() == L']';
  if (opens != closes || (!opens && a.host.find(L':') != std::wstring::npos)) return std::nullopt;
  return a;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The proxy for `host` from the environment as libcurl reads it for an https address:
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, minus the hosts no_proxy/NO_PROXY names.
std::optional<std::string> env_proxy(std::string host, const GetEnv& env) {
  auto first = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* n : names)
      if (auto v = env(n); v && !v->empty()) return v;
    return std::nullopt;
  };
  auto proxy = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  host = ascii_lower(host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (auto no = first({"no_proxy", "NO_PROXY"})) {
    std::string list = ascii_lower(*no);
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find_first_of(", \t", at);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(at, end - at);
      at = end + 1;
      if (entry.empty()) continue;
      if (entry == "*") return std::nullopt;
      if (entry.front() == '.') entry.erase(0, 1);
      if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return std::nullopt;
    }
  }
  return proxy;
}

// True when the environment names a proxy for https addresses: it then decides for every host.
bool env_names_proxy(const GetEnv& env) {
  for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (auto v = env(n); v && !v->empty()) return true;
  return false;
}

// A session with the system's proxy settings: WinHTTP's automatic proxy (Windows 8.1 and later:
// the settings, PAC and WPAD, as Edge uses them); before that, the current user's fixed proxy
// and its exceptions from the Internet settings.
HINTERNET system_proxy_session(const std::wstring& agent) {
  HINTERNET session =
      WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session || GetLastError() != ERROR_INVALID_PARAMETER) return session;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie) && ie.lpszProxy && *ie.lpszProxy) {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
                          ie.lpszProxyBypass && *ie.lpszProxyBypass ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  for (LPWSTR text : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
    if (text) GlobalFree(text);
  return session;
}

// The PEM certificates of `pem` added to `store`; a block that is not a certificate is skipped.
void add_pem_certificates(HCERTSTORE store, std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    size_t stop = pem.find(end, at);
    if (stop == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, stop + end.size() - at);
    at = stop + end.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr))
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
}

// For a host given as an IP address: whether the certificate names that address among its
// subject's alternative names. Nothing when the host is no address (the policy judges names).
std::optional<bool> certificate_names_address(PCCERT_CONTEXT cert, const std::wstring& host) {
  unsigned char want[16];
  DWORD want_size = 0;
  if (InetPtonW(AF_INET, host.c_str(), want) == 1)
    want_size = 4;
  else if (InetPtonW(AF_INET6, host.c_str(), want) == 1)
    want_size = 16;
  else
    return std::nullopt;
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want_size &&
            std::memcmp(e.IPAddress.pbData, want, want_size) == 0;
  }
  LocalFree(names);
  return found;
}

// The server's certificate judged against `roots` alone (an engine whose exclusive root is that
// store, never the machine's), for server authentication, for `host`. The failure's text.
std::optional<std::string> certificate_refusal(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr)
    return "the server presented no certificate";
  std::unique_ptr<const CERT_CONTEXT, CertCloser> cert(raw);

  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size of the Windows 7 form, which has the exclusive root: every later Windows takes it,
  // and wine takes no other.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE raw_engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &raw_engine))
    return "the certificate check could not start: " + platform::win::error_text(GetLastError());
  std::unique_ptr<void, EngineCloser> engine(raw_engine);

  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!CertGetCertificateChain(raw_engine, cert.get(), nullptr, cert->hCertStore, &para, 0, nullptr, &raw_chain))
    return "the server's certificate chain could not be built: " + platform::win::error_text(GetLastError());
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser> chain(raw_chain);

  std::wstring name = host;
  if (name.size() >= 2 && name.front() == L'[') name = name.substr(1, name.size() - 2);
  // Not every Windows (nor wine) matches an address against the certificate's IP entries: an
  // address is compared here, a name by the policy.
  const auto names_address = certificate_names_address(cert.get(), name);
  if (names_address && !*names_address)
    return "SSL certificate problem: the server's certificate is not for " + utf8(name);
  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = names_address ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    return "the server's certificate could not be checked: " + platform::win::error_text(GetLastError());
  // The policy reports a chain that ends in no root of the store; the chain's own status is
  // checked as well, so that nothing it flags (expired, revoked, wrong use) slips through.
  if (status.dwError != 0)
    return "SSL certificate problem: the server's certificate is not trusted: " + platform::win::error_text(status.dwError);
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
    return "SSL certificate problem: the server's certificate chain is not valid (status 0x" +
           [](DWORD v) {
             char hex[16];
             std::snprintf(hex, sizeof hex, "%08lX", v);
             return std::string(hex);
           }(chain->TrustStatus.dwErrorStatus) +
           ")";
  return std::nullopt;
}

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The Location resolved against the address it came from, as a browser would.
std::wstring resolve_location(const std::wstring& base, const std::wstring& location) {
  if (location.find(L"://") != std::wstring::npos) return location;
  auto a = parse_address(base);
  if (!a) return location;
  const std::wstring origin = wide(a->scheme) + L"://" + a->host + L":" + std::to_wstring(a->port);
  if (location.starts_with(L"//")) return wide(a->scheme) + L":" + location;
  if (location.starts_with(L"/")) return origin + location;
  std::wstring dir = a->path.substr(0, a->path.find_first_of(L"?#"));
  dir = dir.substr(0, dir.rfind(L'/') + 1);
  if (location.starts_with(L"?")) return origin + a->path.substr(0, a->path.find_first_of(L"?#")) + location;
  return origin + dir + location;
}

struct Progress {
  const DownloadEvents& events;
  std::uint64_t total = 0, downloaded = 0, interval_bytes = 0;
  Clock::time_point interval_start = Clock::now();

  void emit(const DownloadProgress& p) const {
    if (!events.progress) return;
    try {
      events.progress(p);
    } catch (...) {
      // A failed emit never fails the download.
    }
  }
  void add(std::uint64_t n) {
    downloaded += n;
    interval_bytes += n;
    const auto elapsed = Clock::now() - interval_start;
    if (elapsed < kProgressInterval) return;
    auto figures = progress_figures(downloaded, total, interval_bytes, std::chrono::duration<double>(elapsed).count());
    emit({downloaded, total, figures.percent, figures.speed_bps});
    interval_start = Clock::now();
    interval_bytes = 0;
  }
};

}  // namespace

Result<Downloaded> download_update(std::string_view url, const std::optional<std::string>& expected_sha256,
                                   const DownloadSettings& settings, const DownloadEvents& events) {
  using R = Result<Downloaded>;
  // 1-3. Exactly "https://", then the folder, emptied.
  if (auto ready = prepare_download(url, settings); !ready) return R::fail(ready.error());
  std::error_code ec;

  // 4-5. The client; the file's name never comes from the address.
  const std::wstring agent = wide(kUserAgent);
  const int connect_ms = static_cast<int>(std::min<long long>(settings.connect_timeout.count(), INT_MAX));
  const int stall_ms = static_cast<int>(std::min<long long>(settings.stall_timeout.count(), INT_MAX));
  Store roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  Store roots_and_loopback(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!roots || !roots_and_loopback) return R::fail("构造 HTTP 客户端失败：" + platform::win::error_text(GetLastError()));
  add_pem_certificates(roots.get(), builtin_root_certificates());
  add_pem_certificates(roots_and_loopback.get(), builtin_root_certificates());
  add_pem_certificates(roots_and_loopback.get(), settings.trusted_loopback_pem);
  const auto env = process_env();

  const fs::path file = settings.updates_dir / installer_file_name(std::chrono::system_clock::now());
  const std::string expected = expected_sha256 ? normalize_expected_digest(*expected_sha256) : std::string();
  std::unique_ptr<void, HandleCloser> out(INVALID_HANDLE_VALUE);
  std::unique_ptr<FileDigest> digest;
  Progress progress{events};
  const std::string stalled = "no data received for " + std::to_string(settings.stall_timeout.count()) + " ms";

  // 6-11. Request, follow https redirects by hand (each target checked for https and given the
  // trust its own host deserves), stream the body.
  std::wstring current = wide(url);
  Internet session, connection, request;
  for (int hop = 1;; ++hop) {
    auto address = parse_address(current);
    if (!address || ascii_lower(address->scheme) != "https")
      return R::fail("请求失败：" + winhttp_error(ERROR_WINHTTP_INVALID_URL));
    const std::string host = utf8(address->host);
    // A session per hop: the proxy is decided by each target's host, and a session's proxy is
    // the one WinHTTP honours everywhere (wine ignores a request's own). The environment's
    // variables, where they name a proxy, decide (as libcurl's do on Linux); otherwise the
    // system's settings do (Settings, a PAC script or WPAD), as for every other program of the
    // operator's. A loopback host is always reached directly.
    std::wstring proxy_server;
    std::wstring user, password;
    const bool env_decides = env_names_proxy(env);
    if (auto proxy = env_decides ? env_proxy(host, env) : std::nullopt) {
      std::string server = *proxy;
      if (auto scheme_end = server.find("://"); scheme_end != std::string::npos) {
        if (ascii_lower(server.substr(0, scheme_end)) != "http")
          return R::fail("请求失败：only http:// proxies are supported, not " + server.substr(0, scheme_end + 3));
        server.erase(0, scheme_end + 3);
      }
      server = server.substr(0, server.find('/'));
      if (auto at = server.rfind('@'); at != std::string::npos) {
        std::string credentials = server.substr(0, at);
        server.erase(0, at + 1);
        auto colon = credentials.find(':');
        user = wide(credentials.substr(0, colon));
        if (colon != std::string::npos) password = wide(credentials.substr(colon + 1));
      }
      proxy_server = wide(server);
    }
    request.reset();
    connection.reset();
    if (!proxy_server.empty()) {
      session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_server.c_str(),
                                WINHTTP_NO_PROXY_BYPASS, 0));
    } else if (env_decides || is_loopback_host(host)) {
      session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
      session.reset(system_proxy_session(agent));
    }
    if (!session) return R::fail("构造 HTTP 客户端失败：" + winhttp_error(GetLastError()));
    WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, stall_ms, stall_ms);
    // TLS 1.2 and later; a system without TLS 1.3 in WinHTTP gets 1.2 alone.
    DWORD value = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value)) {
      value = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value);
    }
    connection.reset(WinHttpConnect(session.get(), address->host.c_str(), address->port, 0));
    if (!connection) return R::fail("请求失败：" + winhttp_error(GetLastError()));
    request.reset(WinHttpOpenRequest(connection.get(), L"GET", address->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return R::fail("请求失败：" + winhttp_error(GetLastError()));
    HINTERNET r = request.get();
    value = WINHTTP_DISABLE_REDIRECTS;
    bool set = WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &value, sizeof value);
    value = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
            SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    set = set && WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &value, sizeof value);
    value = static_cast<DWORD>(stall_ms);
    set = set && WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
    if (!user.empty()) {
      set = set && WinHttpSetOption(r, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      set = set && WinHttpSetOption(r, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    }
    if (!set) return R::fail("构造 HTTP 客户端失败：" + winhttp_error(GetLastError()));

    if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return R::fail("请求失败：" + winhttp_error(GetLastError()));
    // The handshake is done: the chain is judged before the response is read.
    const bool trust_extra = !settings.trusted_loopback_pem.empty() && is_loopback_host(host);
    if (auto refused = certificate_refusal(r, trust_extra ? roots_and_loopback.get() : roots.get(), address->host))
      return R::fail("请求失败：" + *refused);
    if (!WinHttpReceiveResponse(r, nullptr)) {
      DWORD err = GetLastError();
      return R::fail("请求失败：" + (timed_out(err) ? stalled : winhttp_error(err)));
    }

    ResponseHead head;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return R::fail("请求失败：the response could not be read");
    head.status = static_cast<long>(status);
    const auto location = header(r, WINHTTP_QUERY_LOCATION);
    head.has_location = location.has_value();
    head.transfer_encoded = header(r, WINHTTP_QUERY_TRANSFER_ENCODING).has_value();
    if (auto length = header(r, WINHTTP_QUERY_CONTENT_LENGTH)) {
      const std::string digits(trim_space(utf8(*length)));
      if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return R::fail("请求失败：the response's Content-Length is not a number");
      head.content_length = std::stoll(digits);
    }
    const HeadVerdict verdict = judge_head(head);
    if (verdict.kind == HeadVerdict::Fail) return R::fail(verdict.failure);
    if (verdict.kind == HeadVerdict::Follow) {
      // The redirect's body is not the installer and is not read.
      const std::wstring target = resolve_location(current, *location);
      auto next = parse_address(target);
      if (auto refused = redirect_refusal(next ? std::optional(next->scheme) : std::nullopt, hop, settings.max_redirects))
        return R::fail(*refused);
      current = target;
      continue;
    }
    progress.total = verdict.total;
    break;
  }

  // The head said yes: only now is a file made, shared for reading so the digest can follow it.
  out.reset(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (out.get() == INVALID_HANDLE_VALUE) return R::fail("创建文件失败：" + platform::win::error_text(GetLastError()));
  digest = std::make_unique<FileDigest>(file);
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    // Asking what has arrived first makes every read return with it, instead of waiting for a
    // full buffer: progress and the stall limit see the bytes as they come.
    DWORD available = 0, got = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available) ||
        (available > 0 && !WinHttpReadData(request.get(), buffer.data(), std::min(available, kBufferSize), &got))) {
      DWORD err = GetLastError();
      return R::fail("数据块读取失败：" + (timed_out(err) ? stalled : winhttp_error(err)));
    }
    if (got == 0) break;
    if (auto failed = length_failure(progress.total, progress.downloaded + got, false)) return R::fail(*failed);
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WriteFile(out.get(), buffer.data() + done, got - done, &wrote, nullptr) || wrote == 0)
        return R::fail("写入失败：" + platform::win::error_text(GetLastError()));
      done += wrote;
    }
    progress.add(got);
    if (digest) digest->advance(progress.downloaded);
  }
  if (auto failed = length_failure(progress.total, progress.downloaded, true)) return R::fail(*failed);
  request.reset();
  connection.reset();
  if (!CloseHandle(out.release())) return R::fail("刷新文件失败：" + platform::win::error_text(GetLastError()));

  // 12. Digest and signature: the file as it lies on disk, read back while the body arrived.
  auto sha256 = check_download(file, digest.get(), expected, settings.trust);
  digest.reset();
  if (!sha256) return R::fail(sha256.error());

  // 13-14.
  progress.emit({progress.downloaded, std::max(progress.total, progress.downloaded), 100.0, 0});
  std::string path = utf8(file.native());
  if (events.ready) {
    try {
      events.ready(path);
    } catch (...) {
    }
  }
  return Downloaded{path, *sha256};
}

}  // namespace vantory::updater
