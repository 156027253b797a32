// HTTPS downloads through libcurl.
#include <curl/curl.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/version.h"
#include "platform/file_handle.h"
#include "platform/https_get.h"
#include "platform/system.h"

namespace tw::platform {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Ten requests in all: the first and nine redirects.
constexpr long kMaxRedirects = 9;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with the body callback. The target file is created when the first body byte of
// a 200 answer arrives (or after an empty 200 answer), so that a failed request leaves an earlier
// download's file as it was.
struct Transfer {
  CURL* easy = nullptr;
  std::string path;
  std::uint64_t cap = 0;
  std::optional<File> file;
  std::uint64_t written = 0;
  bool capReached = false;
  std::optional<Error> failure;  // a status or file error found by the body callback

  bool openFile() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      failure = Error("HTTP " + std::to_string(status));
      return false;
    }
    auto f = File::create(path, 0666, FileAccess::readWrite);
    if (!f) {
      failure = f.error();
      return false;
    }
    file = std::move(f.value());
    return true;
  }
};

// Returning less than n makes libcurl end the transfer with CURLE_WRITE_ERROR.
std::size_t onBody(char* data, std::size_t, std::size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (!t->file && !t->openFile()) return 0;
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, t->cap - t->written));
  if (room > 0) {
    if (Status s = t->file->write(data, room); !s) {
      t->failure = s.error();
      return 0;
    }
    t->written += room;
  }
  if (room < n) {
    // The cap is reached: the rest of the body is not read, and that is no error.
    t->capReached = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<std::string> findCertStore(const std::vector<std::string>& places) {
  std::string looked;
  for (const std::string& place : places) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return place;
    looked += (looked.empty() ? "" : ", ") + place;
  }
  return Error(ErrorKind::noCertStore, "no certificate store found (looked in " + looked + ")");
}

namespace {

// The bundle that vouches for the server: SSL_CERT_FILE, or the system's own store. libcurl's
// built-in default would be a place on the machine that built it, which may not exist here.
Result<std::string> caBundle(const std::vector<std::string>& certStores) {
  std::string caFile = getEnv("SSL_CERT_FILE");
  if (!caFile.empty()) return caFile;
  return findCertStore(certStores);
}

// The transfer's options. The strings must outlive the transfer.
void setOptions(CURL* e, const std::string& url, const std::string& userAgent,
                const std::string& caFile, char* errbuf, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The download is a program that will be run: a redirect may never leave HTTPS, where the
  // server's certificate vouches for what arrives.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize));
  // Certificates are always verified (libcurl's default) against that one bundle, the server's
  // and an HTTPS proxy's alike.
  curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile.c_str());
  // Proxies: libcurl reads https_proxy, HTTPS_PROXY, all_proxy and no_proxy itself.
}

// How the multi loop ended: the transfer done, ctx ended, or the multi interface failed.
struct LoopEnd {
  bool cancelled = false;
  std::optional<Error> multiError;
};

// Runs the transfers of m until they end or ctx does; the multi interface lets the end of ctx
// wake the transfer at once, wherever it waits.
LoopEnd runTransfers(const Context::Ptr& ctx, CURLM* m) {
  auto hook = ctx->onDone([m] { curl_multi_wakeup(m); });
  LoopEnd end;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      end.multiError = Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (ctx->done()) {
      end.cancelled = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      end.multiError = Error(curl_multi_strerror(mc));
      break;
    }
  }
  ctx->removeOnDone(hook);
  return end;
}

// The result of e's transfer, and e taken out of m.
CURLcode takeResult(CURLM* m, CURL* e) {
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  curl_multi_remove_handle(m, e);
  return result;
}

}  // namespace

Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap, const std::vector<std::string>& certStores) {
  if (ctx->done()) return Error(ctx->err());
  Result<std::string> caFile = caBundle(certStores);
  if (!caFile) return caFile.error();
  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error("could not start the HTTPS client");

  Transfer t;
  t.easy = easy.get();
  t.path = path;
  t.cap = cap;
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string userAgent = std::string("Tarnwick/") + kVersion;
  CURL* e = easy.get();
  setOptions(e, url, userAgent, *caFile, errbuf, t);

  curl_multi_add_handle(multi.get(), e);
  const LoopEnd loop = runTransfers(ctx, multi.get());
  const CURLcode result = takeResult(multi.get(), e);

  if (loop.cancelled) return Error(ctx->err());
  if (loop.multiError) return *loop.multiError;
  if (t.failure) return *t.failure;
  if (result == CURLE_WRITE_ERROR && t.capReached) return okStatus();
  if (result == CURLE_TOO_MANY_REDIRECTS) return Error("stopped after 10 redirects");
  if (result != CURLE_OK) return Error(*errbuf ? errbuf : curl_easy_strerror(result));
  // An empty body never reached the callback: check the status and create the file now.
  if (!t.file && !t.openFile()) return *t.failure;
  return okStatus();
}

}  // namespace tw::platform
