// HTTPS downloads through WinHTTP, which brings the system's proxy settings and certificate
// roots. Synchronous calls; the end of the context closes the request handle, which makes the
// call that waits fail at once.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "base/version.h"
#include "platform/file_handle.h"
#include "platform/https_failure.h"
#include "platform/https_get.h"
#include "platform/win_text.h"

namespace tw::platform {
namespace {

constexpr DWORD kBufferSize = 64 * 1024;
// Ten requests in all: the first and nine redirects.
constexpr DWORD kMaxRedirects = 9;

struct Internet {
  HINTERNET h = nullptr;
  ~Internet() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

std::string httpError(DWORD err) {
  // The common failures in words of our own: the system's messages are missing under some
  // emulations, which leaves a bare number.
  if (std::optional<std::string> words = winHttpFailureText(err)) return *words;
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (!text.empty()) return narrow(text);
  return winErrorText(err);
}

// Counts the redirects WinHTTP follows for one request, so that a 3xx answer it hands back can
// be told apart: the one after the last allowed redirect, one that leaves HTTPS, or a plain 3xx.
struct RedirectCount {
  std::atomic<DWORD> followed{0};
};

void CALLBACK onRequestStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && context)
    ++reinterpret_cast<RedirectCount*>(context)->followed;
}

std::wstring locationHeader(HINTERNET request) {
  DWORD len = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &len, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || len == 0) return {};
  std::wstring value(len / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             value.data(), &len, WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(len / sizeof(wchar_t));
  return value;
}

bool leavesHttps(const std::wstring& location) {
  std::wstring scheme = location.substr(0, location.find(L':'));
  if (scheme.size() == location.size() || scheme.find_first_of(L"/?#") != std::wstring::npos)
    return false;  // a relative reference keeps the scheme
  for (auto& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
  return scheme != L"https";
}

const char* const kTooManyRedirects = "stopped after 10 redirects";
const char* const kLeftHttps = "refused a redirect that leaves HTTPS";

// The parts of a URL that a request needs.
struct UrlParts {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring target;  // path and query, "/" at least
  bool secure = false;
};

Result<UrlParts> crackUrl(const std::string& url) {
  std::wstring wurl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = L"";
  wchar_t object[4096] = L"";
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = object;
  parts.dwUrlPathLength = 4096;
  wchar_t extra[4096] = L"";
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = 4096;
  if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return Error(httpError(::GetLastError()));
  UrlParts out{host, parts.nPort, std::wstring(object) + extra,
               parts.nScheme == INTERNET_SCHEME_HTTPS};
  if (out.target.empty()) out.target = L"/";
  return out;
}

// The session, with the system's proxy settings, no timeouts of its own (only the context bounds
// the time a download takes) and gzip undone.
bool openSession(Internet& session) {
  const std::wstring agent = widen(std::string("Tarnwick/") + kVersion);
  session.h = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h)  // before Windows 8.1 (and under some emulations): the configured proxy
    session.h = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h) return false;
  ::WinHttpSetTimeouts(session.h, 0, 0, 0, 0);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  return true;
}

// The GET request, with its redirect rules and the counter of the redirects it follows.
HINTERNET openRequest(HINTERNET connection, const UrlParts& url, RedirectCount& count) {
  HINTERNET request =
      ::WinHttpOpenRequest(connection, L"GET", url.target.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return nullptr;
  // The download is a program that will be run: a redirect may never leave HTTPS.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // The redirect limit is a request option (some WinHTTP versions ignore it on the session).
  DWORD redirects = kMaxRedirects;
  ::WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
  DWORD_PTR countAt = reinterpret_cast<DWORD_PTR>(&count);
  ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &countAt, sizeof countAt);
  ::WinHttpSetStatusCallback(request, onRequestStatus, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);
  return request;
}

// The request handle, closed once: either by the end of ctx or when this goes.
class RequestCloser {
 public:
  RequestCloser(const Context::Ptr& ctx, HINTERNET request)
      : ctx_(ctx), request_(request), hook_(ctx->onDone([this] { close(); })) {}
  ~RequestCloser() {
    ctx_->removeOnDone(hook_);
    close();
  }
  RequestCloser(const RequestCloser&) = delete;
  RequestCloser& operator=(const RequestCloser&) = delete;

 private:
  void close() {
    std::lock_guard lock(mu_);
    if (!closed_) ::WinHttpCloseHandle(request_);
    closed_ = true;
  }
  const Context::Ptr& ctx_;
  HINTERNET request_;
  std::mutex mu_;
  bool closed_ = false;
  Context::CallbackId hook_;
};

// A failed call's error: the end of ctx when that is what made it fail.
Status failed(const Context::Ptr& ctx, DWORD err) {
  if (ctx->done()) return Error(ctx->err());
  return Error(httpError(err));
}

// Sends the request and checks the answer: a 200 reached through no more redirects than allowed.
Status sendAndCheck(const Context::Ptr& ctx, HINTERNET request, const RedirectCount& count) {
  // The send's context value is the one the status callback gets from here on: the counter.
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, reinterpret_cast<DWORD_PTR>(&count)) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    DWORD err = ::GetLastError();
    // Some WinHTTP versions fail the call instead of handing back the redirect they refused.
    if (err == ERROR_WINHTTP_REDIRECT_FAILED && !ctx->done())
      return Error(count.followed >= kMaxRedirects ? kTooManyRedirects : kLeftHttps);
    return failed(ctx, err);
  }
  DWORD status = 0;
  DWORD len = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX))
    return failed(ctx, ::GetLastError());
  // Whatever the limit did, an answer reached through more redirects than allowed is not used.
  if (count.followed > kMaxRedirects) return Error(kTooManyRedirects);
  if (status >= 300 && status < 400) {
    // WinHTTP follows every redirect it may; the one it hands back was refused or over the limit.
    std::wstring location = locationHeader(request);
    if (!location.empty() && count.followed >= kMaxRedirects) return Error(kTooManyRedirects);
    if (!location.empty() && leavesHttps(location)) return Error(kLeftHttps);
  }
  if (status != 200) return Error(httpStatusFailureText(status));
  return okStatus();
}

// Writes the body to a new file at path, up to cap bytes; at the cap the rest of the body is not
// read, and that is no error.
Status saveBody(const Context::Ptr& ctx, HINTERNET request, const std::string& path,
                std::uint64_t cap) {
  auto file = File::create(path, 0666, FileAccess::readWrite);
  if (!file) return file.error();
  std::vector<char> buf(kBufferSize);
  std::uint64_t written = 0;
  while (written < cap) {
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(kBufferSize, cap - written));
    DWORD got = 0;
    if (!::WinHttpReadData(request, buf.data(), want, &got)) return failed(ctx, ::GetLastError());
    if (got == 0) break;
    if (Status s = file->write(buf.data(), got); !s) return s;
    written += got;
  }
  if (ctx->done()) return Error(ctx->err());
  return okStatus();
}

}  // namespace

Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap, const std::vector<std::string>& /*certStores*/) {
  if (ctx->done()) return Error(ctx->err());
  Result<UrlParts> parts = crackUrl(url);
  if (!parts) return parts.error();
  Internet session;
  if (!openSession(session)) return Error("could not start the HTTPS client");
  Internet connection;
  connection.h = ::WinHttpConnect(session.h, parts->host.c_str(), parts->port, 0);
  if (!connection.h) return Error(httpError(::GetLastError()));
  RedirectCount redirectCount;
  HINTERNET request = openRequest(connection.h, *parts, redirectCount);
  if (!request) return Error(httpError(::GetLastError()));
  RequestCloser closer(ctx, request);
  if (Status s = sendAndCheck(ctx, request, redirectCount); !s) return s;
  return saveBody(ctx, request, path, cap);
}

}  // namespace tw::platform
