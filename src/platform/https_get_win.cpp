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

#include "base/defer.h"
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

}  // namespace

Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap, const std::vector<std::string>& /*certStores*/) {
  if (ctx->done()) return Error(ctx->err());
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
  std::wstring target = std::wstring(object) + extra;
  if (target.empty()) target = L"/";

  const std::wstring agent = widen(std::string("Tarnwick/") + kVersion);
  Internet session;
  session.h = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h)  // before Windows 8.1 (and under some emulations): the configured proxy
    session.h = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h) return Error("could not start the HTTPS client");
  // Only ctx bounds the time a download takes.
  ::WinHttpSetTimeouts(session.h, 0, 0, 0, 0);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

  Internet connection;
  connection.h = ::WinHttpConnect(session.h, host, parts.nPort, 0);
  if (!connection.h) return Error(httpError(::GetLastError()));
  DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET request =
      ::WinHttpOpenRequest(connection.h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
  if (!request) return Error(httpError(::GetLastError()));
  // The download is a program that will be run: a redirect may never leave HTTPS.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // The redirect limit is a request option (some WinHTTP versions ignore it on the session).
  DWORD redirects = kMaxRedirects;
  ::WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
  RedirectCount redirectCount;
  DWORD_PTR countAt = reinterpret_cast<DWORD_PTR>(&redirectCount);
  ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &countAt, sizeof countAt);
  ::WinHttpSetStatusCallback(request, onRequestStatus, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

  // The request handle is closed once, either by the end of ctx or here at the end.
  std::mutex closeMu;
  bool closed = false;
  auto closeRequest = [&] {
    std::lock_guard lock(closeMu);
    if (!closed) ::WinHttpCloseHandle(request);
    closed = true;
  };
  auto hook = ctx->onDone(closeRequest);
  Defer unhook([&] {
    ctx->removeOnDone(hook);
    closeRequest();
  });
  auto failed = [&](DWORD err) -> Status {
    if (ctx->done()) return Error(ctx->err());
    return Error(httpError(err));
  };

  // The send's context value is the one the status callback gets from here on: the counter.
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, countAt) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    DWORD err = ::GetLastError();
    // Some WinHTTP versions fail the call instead of handing back the redirect they refused.
    if (err == ERROR_WINHTTP_REDIRECT_FAILED && !ctx->done())
      return Error(redirectCount.followed >= kMaxRedirects ? kTooManyRedirects : kLeftHttps);
    return failed(err);
  }

  DWORD status = 0;
  DWORD len = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX))
    return failed(::GetLastError());
  // Whatever the limit did, an answer reached through more redirects than allowed is not used.
  if (redirectCount.followed > kMaxRedirects) return Error(kTooManyRedirects);
  if (status >= 300 && status < 400) {
    // WinHTTP follows every redirect it may; the one it hands back was refused or over the limit.
    std::wstring location = locationHeader(request);
    if (!location.empty() && redirectCount.followed >= kMaxRedirects)
      return Error(kTooManyRedirects);
    if (!location.empty() && leavesHttps(location)) return Error(kLeftHttps);
  }
  if (status != 200) return Error(httpStatusFailureText(status));

  auto file = File::create(path, 0666, FileAccess::readWrite);
  if (!file) return file.error();
  std::vector<char> buf(kBufferSize);
  std::uint64_t written = 0;
  while (written < cap) {
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(kBufferSize, cap - written));
    DWORD got = 0;
    if (!::WinHttpReadData(request, buf.data(), want, &got)) return failed(::GetLastError());
    if (got == 0) break;
    if (Status s = file->write(buf.data(), got); !s) return s;
    written += got;
  }
  // At the cap the rest of the body is not read, and that is no error.
  if (ctx->done()) return Error(ctx->err());
  return okStatus();
}

}  // namespace tw::platform
