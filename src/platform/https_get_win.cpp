// HTTPS downloads through WinHTTP, which brings the system's proxy settings and certificate
// roots. Synchronous calls; the end of the context closes the request handle, which makes the
// call that waits fail at once.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/version.h"
#include "platform/file_handle.h"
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
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), err, 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (!text.empty()) return narrow(text);
  return winErrorText(err);
}

}  // namespace

Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap) {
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
  DWORD redirects = kMaxRedirects;
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

  Internet connection;
  connection.h = ::WinHttpConnect(session.h, host, parts.nPort, 0);
  if (!connection.h) return Error(httpError(::GetLastError()));
  DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET request = ::WinHttpOpenRequest(connection.h, L"GET", target.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
  if (!request) return Error(httpError(::GetLastError()));
  // The download is a program that will be run: a redirect may never leave HTTPS.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  // The request handle is closed once, either by the end of ctx or here at the end.
  std::mutex closeMu;
  bool closed = false;
  auto closeRequest = [&] {
    std::lock_guard lock(closeMu);
    if (!closed) ::WinHttpCloseHandle(request);
    closed = true;
  };
  auto hook = ctx->onDone(closeRequest);
  struct Unhook {
    const Context::Ptr& ctx;
    Context::CallbackId id;
    std::function<void()> close;
    ~Unhook() {
      ctx->removeOnDone(id);
      close();
    }
  } unhook{ctx, hook, closeRequest};
  auto failed = [&](DWORD err) -> Status {
    if (ctx->done()) return Error(ctx->err());
    return Error(httpError(err));
  };

  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
      !::WinHttpReceiveResponse(request, nullptr))
    return failed(::GetLastError());

  DWORD status = 0;
  DWORD len = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX))
    return failed(::GetLastError());
  if (status >= 300 && status < 400) return Error("stopped after 10 redirects");
  if (status != 200) return Error("HTTP " + std::to_string(status));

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
