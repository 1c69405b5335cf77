/*
 * Fetches the update manifest into memory and streams the package to a file, both over libcurl.
 * Each transfer gets its handle from make_request and is driven by perform, which watches the stop
 * token. Callbacks can end a transfer only by their return value, so the package callbacks leave
 * the reason as flags in a shared Download, and download_package reads those before the curl code.
 * Identical manifest requests made at the same time share one transfer through a locked map of
 * futures. A stalled package download may continue from the bytes already held.
 */
#include "lib/updates/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "host/proxy.h"

namespace quillory::updates {
namespace {

// Range requests after a stall, before the download fails.
constexpr int kResumes = 3;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose, which
// does not accept null.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Goes through call_once because curl_global_init is not thread-safe in every libcurl build, and
// requests may start on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UpdateFailure transport_failure(CURL* c, CURLcode code) {
  std::string why = curl_easy_strerror(code);
  // A proxy that refuses the tunnel: the server could not be reached.
  long tunnel = 0;
  // Looked at before the curl code, which for a refused tunnel would not say that the proxy was
  // the cause. The value stays 0 when no proxy answered a CONNECT; a 407, for example, becomes a
  // connect failure.
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (tunnel != 0 && (tunnel < 200 || tunnel > 299))
    return failure(FailureKind::connect, "proxy answered " + std::to_string(tunnel));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return failure(FailureKind::timeout, why);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return failure(FailureKind::connect, why);
    case CURLE_UNSUPPORTED_PROTOCOL:  // a redirect to a scheme we do not follow
      return failure(FailureKind::insecure_endpoint, why);
    default:
      return failure(FailureKind::http, why);
  }
}

// libcurl keeps only a pointer to the header list, so the list has to live as long as the handle
// is used for transfers; this pair keeps them together.
struct Request {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, ListDeleter> headers;
};

// Sets what both kinds of request share; the caller adds its limits and callbacks before perform.
// Empty only when libcurl gives no handle.
std::optional<Request> make_request(const std::string& url, const char* accept,
                                    const HttpSettings& s, const char* redirect_protocols,
                                    const std::stop_token& stop) {
  global_init();
  Request r{std::unique_ptr<CURL, CurlDeleter>(curl_easy_init()), nullptr};
  if (!r.curl) return std::nullopt;
  r.headers.reset(curl_slist_append(nullptr, accept));
  CURL* c = r.curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get());
  // The temporary string may die after this call, since libcurl copies string options.
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The first address may be http or https, but redirects follow the caller's list: the manifest
  // passes https alone, so a redirect to http ends as insecure_endpoint.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  // Keeps libcurl from using signals for its time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
  // The desktop's answer for this address, no_proxy already applied ("" is direct): libcurl must
  // not apply the environment's proxy or no_proxy over it. Without an answer its defaults hold.
  if (auto proxy = host::desktop_proxy_for(url, stop)) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  return r;
}

struct Body {
  std::string text;
  std::size_t cap = 0;
};

// A body of exactly cap bytes is accepted. One byte more returns 0, which libcurl reports as a
// write error, and transport_failure turns that into the http kind.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * count > body->cap) return 0;  // ends the transfer
  body->text.append(data, size * count);
  return size * count;
}

// Lives across all attempts of one download. base, ranges, stalled and last_byte are set anew for
// each attempt; received, start and the other flags carry over.
struct Download {
  std::FILE* file = nullptr;
  CURL* curl = nullptr;
  const ChunkFn* chunk = nullptr;
  const BlockFn* blocks = nullptr;
  std::stop_token stop;
  const HttpSettings* settings = nullptr;
  // Must stay declared before last_byte, whose initial value is copied from it.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;  // bytes held in the file, over every attempt
  std::uint64_t base = 0;      // bytes held when this attempt started
  bool ranges = false;         // this attempt's answer said it accepts byte ranges
  bool write_failed = false;
  int write_errno = 0;
  bool refused_status = false;
  bool oversized = false;
  bool too_slow = false;
  bool stalled = false;
  std::chrono::steady_clock::time_point last_byte = start;
};

// Returning anything but the length given makes libcurl end the transfer, so each refusal sets its
// flag first. Error pages arrive here too, and the status check keeps them out of the file.
size_t write_package(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  // A resumed attempt must continue the bytes held: only a partial answer does.
  if (status < 200 || status > 299 || (d->base > 0 && status != 206)) {
    d->refused_status = true;
    return 0;
  }
  // Stays at or below 0 when the server announces no size. With 400 bytes held and 600 announced
  // for the rest, the total below is 1000.
  curl_off_t length_header = -1;
  curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_header);
  // The whole package's size: a resumed answer announces only the rest.
  const curl_off_t total =
      length_header > 0 ? length_header + static_cast<curl_off_t>(d->base) : length_header;
  const std::uint64_t limit = total > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(total),
                                                                  d->settings->package_cap)
                                        : d->settings->package_cap;
  // Compares with the room left instead of adding, so nothing can overflow, and the inner min
  // keeps the subtraction from wrapping below 0. With a limit of 1000 and 900 received, 100 bytes
  // fit and 101 are oversized.
  if (length > limit - std::min(limit, d->received)) {
    d->oversized = true;
    return 0;
  }
  if (std::fwrite(data, 1, length, d->file) != length) {
    d->write_failed = true;
    d->write_errno = errno;
    return 0;
  }
  // Counted only after a full write, because the next attempt resumes from this number.
  d->received += length;
  d->last_byte = std::chrono::steady_clock::now();
  // Either callback may be empty. This one sees the bytes in file order, across resumed attempts
  // too.
  if (*d->blocks)
    (*d->blocks)(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
  std::optional<std::uint64_t> known;
  if (total > 0) known = static_cast<std::uint64_t>(total);
  if (*d->chunk) (*d->chunk)(length, known);
  return length;
}

// Called about once a second even when nothing arrives: a slow line may take long, but one
// that sends nothing for the stall limit (the time from the request on, connecting included)
// stalls.
int check_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return ends the transfer as CURLE_ABORTED_BY_CALLBACK whatever the reason; stalled
  // and too_slow tell the cases apart, and a stop sets neither.
  auto* d = static_cast<Download*>(user);
  if (d->stop.stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (now - d->last_byte > d->settings->stall_limit) {
    d->stalled = true;
    return 1;
  }
  const auto elapsed = now - d->start;
  // The average runs from the start of the whole download, so waiting and earlier attempts count
  // against it. Were the minimum 1000 bytes a second, 50000 bytes after 60 seconds would be too
  // few, as 60000 are needed.
  if (elapsed > d->settings->rate_grace) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(d->received) <
        seconds * static_cast<double>(d->settings->min_average_rate)) {
      d->too_slow = true;
      return 1;
    }
  }
  return 0;
}

// Called with one header line at a time. The line is lowered because header names ignore case;
// "Accept-Ranges: bytes" sets the flag, "Accept-Ranges: none" does not. The full length is
// returned for every line, or libcurl would fail the transfer.
size_t note_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "accept-ranges:";
  if (line.size() > kName.size()) {
    std::string lower;
    for (char ch : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.starts_with(kName) && lower.find("bytes", kName.size()) != std::string::npos)
      static_cast<Download*>(user)->ranges = true;
  }
  return size * count;
}

// curl_easy_perform that also ends within about 50 ms of a stop request: the easy interface
// looks at the stop only in its progress callback, about once a second while nothing arrives.
CURLcode perform(CURL* easy, const std::stop_token& stop) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  for (int running = 1; running;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Checked before the stop, so a transfer that has just finished keeps its own result. That
    // result comes from the DONE message, as curl_multi_perform reports only the state of the
    // multi handle.
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      break;
    }
    if (stop.stop_requested()) {
      // The same code a progress callback's abort gives, so callers need not know which of the two
      // saw the stop.
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Wakes early on socket activity; 50 ms is only the longest wait before the stop is looked at
    // again.
    if (curl_multi_poll(multi, nullptr, 0, 50, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // The easy handle must leave the multi handle before that is freed. It stays usable, and callers
  // still read the status from it.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

using ManifestResult = Expected<HttpAnswer, UpdateFailure>;

// A stop request aborts the transfer (perform also looks, more often).
int manifest_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Succeeds for any HTTP status, a 404 included: judging the status is left to the caller.
ManifestResult fetch_manifest_once(const std::string& url, const HttpSettings& settings,
                                   std::stop_token stop) {
  auto request = make_request(url, "Accept: application/json", settings, "https", stop);
  if (!request) return fail_update(FailureKind::other, "curl init");
  CURL* c = request->curl.get();
  Body body{{}, settings.manifest_cap};
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.manifest_limit.count()));
  // Refuses a body whose announced size is over the cap before it is read; append_body catches one
  // that was not announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.manifest_cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, manifest_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  if (CURLcode rc = perform(c, stop); rc != CURLE_OK) {
    // Asked first, or a stop would be reported as an http failure.
    if (stop.stop_requested()) return fail_update(FailureKind::other, "stopped");
    return Unexpected<UpdateFailure>(transport_failure(c, rc));
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.text);
  return answer;
}

// Requests in flight by address and settings; later callers wait for the first one's answer.
using FlightKey = std::tuple<std::string, std::string, long long, std::size_t>;
std::mutex flights_lock;
// Holds only requests still running; it is not a cache. Guarded by flights_lock.
std::map<FlightKey, std::shared_future<ManifestResult>> flights;

}  // namespace

Expected<HttpAnswer, UpdateFailure> fetch_manifest(const std::string& url,
                                                   const HttpSettings& settings,
                                                   std::stop_token stop) {
  const FlightKey key{url, settings.ca_file, settings.manifest_limit.count(),
                      settings.manifest_cap};
  std::promise<ManifestResult> promise;
  std::shared_future<ManifestResult> answer;
  {
    std::lock_guard lock(flights_lock);
    // Lookup and insertion share one lock, so two callers cannot both become the first. The waiter
    // copies the shared future, which therefore outlives the map entry.
    if (auto it = flights.find(key); it != flights.end()) {
      answer = it->second;
    } else {
      flights.emplace(key, promise.get_future().share());
    }
  }
  if (answer.valid()) {
    // A waiter's stop ends only its own wait; the first caller's transfer goes on.
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (stop.stop_requested()) return fail_update(FailureKind::other, "stopped");
    return answer.get();
  }
  ManifestResult result = fetch_manifest_once(url, settings, std::move(stop));
  {
    std::lock_guard lock(flights_lock);
    // Removed before the promise is fulfilled: a caller arriving from now on starts a fresh
    // request instead of receiving a finished answer. Those already waiting hold their own copy of
    // the future.
    flights.erase(key);
  }
  promise.set_value(result);
  return result;
}

Expected<void, UpdateFailure> download_package(const std::string& url,
                                               const std::filesystem::path& file,
                                               const HttpSettings& settings, const ChunkFn& chunk,
                                               std::stop_token stop, const BlockFn& blocks) {
  // "x" makes an existing file an error (EEXIST) instead of overwriting it, and "e" closes the
  // descriptor on exec. After a failure the partial file stays on disk.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wbxe"));
  if (!out) return Unexpected<UpdateFailure>(fs_failure(errno, "create package file"));
  Download d;
  d.file = out.get();
  d.chunk = &chunk;
  d.blocks = &blocks;
  d.stop = stop;
  d.settings = &settings;
  CURLcode rc = CURLE_OK;
  std::optional<Request> request;
  // At most four attempts: the first and kResumes more. Another follows only if this one stalled,
  // brought new bytes and its answer offered ranges, so a server that sends nothing more is not
  // asked again.
  for (int resumes = 0;; ++resumes) {
    request = make_request(url, "Accept: application/octet-stream", settings, "http,https", stop);
    if (!request) return fail_update(FailureKind::other, "curl init");
    CURL* c = request->curl.get();
    d.curl = c;
    // A base above 0 makes write_package insist on a 206; a 200 would send the package from its
    // first byte and append it to the bytes held.
    d.base = d.received;
    d.ranges = false;
    d.stalled = false;
    // Restarts the stall clock; with the old time the new attempt would count as stalled at once.
    d.last_byte = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_package);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.package_cap));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
    if (d.base > 0) curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(d.base));
    rc = perform(c, stop);
    // A stall after some bytes, from a server that takes ranges: ask for the rest.
    if (!d.stalled || !d.ranges || d.received == d.base || resumes == kResumes) break;
  }
  CURL* c = request->curl.get();
  // Flags come before rc because a callback's refusal shows there only as a general write error or
  // abort. Once too_slow and stalled are ruled out, an abort can only be a stop request.
  if (d.refused_status) return fail_update(FailureKind::download_status);
  if (d.write_failed) return Unexpected<UpdateFailure>(fs_failure(d.write_errno, "write package"));
  if (d.oversized || rc == CURLE_FILESIZE_EXCEEDED)
    return fail_update(FailureKind::download_status, "package too large");
  if (d.too_slow) return fail_update(FailureKind::timeout, "average rate too low");
  if (d.stalled) return fail_update(FailureKind::timeout, "stalled");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail_update(FailureKind::other, "stopped");
  if (rc != CURLE_OK) return Unexpected<UpdateFailure>(transport_failure(c, rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reaches the write callback.
  if (status < 200 || status > 299) return fail_update(FailureKind::download_status);
  // fflush hands the stdio buffer to the kernel, then fsync puts it on disk. Write errors have to
  // surface here, as the result of the later fclose is not looked at.
  if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0)
    return Unexpected<UpdateFailure>(fs_failure(errno, "flush package"));
  return {};
}

}  // namespace quillory::updates
