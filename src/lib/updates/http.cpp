#include "lib/updates/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

namespace quillory::updates {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UpdateFailure transport_failure(CURLcode code) {
  std::string why = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return failure(FailureKind::timeout, why);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failure(FailureKind::connect, why);
    default:
      return failure(FailureKind::http, why);
  }
}

struct Request {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, ListDeleter> headers;
};

std::optional<Request> make_request(const std::string& url, const char* accept,
                                    const HttpSettings& s) {
  global_init();
  Request r{std::unique_ptr<CURL, CurlDeleter>(curl_easy_init()), nullptr};
  if (!r.curl) return std::nullopt;
  r.headers.reset(curl_slist_append(nullptr, accept));
  CURL* c = r.curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
  return r;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Download {
  std::FILE* file = nullptr;
  CURL* curl = nullptr;
  const ChunkFn* chunk = nullptr;
  std::stop_token stop;
  bool write_failed = false;
  int write_errno = 0;
  bool refused_status = false;
};

size_t write_package(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    d->refused_status = true;
    return 0;
  }
  if (std::fwrite(data, 1, length, d->file) != length) {
    d->write_failed = true;
    d->write_errno = errno;
    return 0;
  }
  curl_off_t total = -1;
  curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  std::optional<std::uint64_t> known;
  if (total > 0) known = static_cast<std::uint64_t>(total);
  if (*d->chunk) (*d->chunk)(length, known);
  return length;
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Expected<HttpAnswer, UpdateFailure> fetch_manifest(const std::string& url,
                                                   const HttpSettings& settings) {
  auto request = make_request(url, "Accept: application/json", settings);
  if (!request) return Unexpected<UpdateFailure>(failure(FailureKind::other, "curl init"));
  CURL* c = request->curl.get();
  HttpAnswer answer;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.manifest_limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK)
    return Unexpected<UpdateFailure>(transport_failure(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

Expected<void, UpdateFailure> download_package(const std::string& url,
                                               const std::filesystem::path& file,
                                               const HttpSettings& settings, const ChunkFn& chunk,
                                               std::stop_token stop) {
  auto request = make_request(url, "Accept: application/octet-stream", settings);
  if (!request) return Unexpected<UpdateFailure>(failure(FailureKind::other, "curl init"));
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wbxe"));
  if (!out) return Unexpected<UpdateFailure>(fs_failure(errno, "create package file"));
  CURL* c = request->curl.get();
  Download d{out.get(), c, &chunk, stop};
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
  // A slow line may take long; only a transfer that stalls fails.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_package);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  CURLcode rc = curl_easy_perform(c);
  if (d.refused_status) return Unexpected<UpdateFailure>(failure(FailureKind::download_status));
  if (d.write_failed) return Unexpected<UpdateFailure>(fs_failure(d.write_errno, "write package"));
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return Unexpected<UpdateFailure>(failure(FailureKind::other, "stopped"));
  if (rc != CURLE_OK) return Unexpected<UpdateFailure>(transport_failure(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reaches the write callback.
  if (status < 200 || status > 299)
    return Unexpected<UpdateFailure>(failure(FailureKind::download_status));
  if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0)
    return Unexpected<UpdateFailure>(fs_failure(errno, "flush package"));
  return {};
}

}  // namespace quillory::updates
