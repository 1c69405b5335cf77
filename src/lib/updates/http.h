// The updater's HTTPS requests (libcurl, the system's trust store).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

inline constexpr std::string_view kUserAgent = "quillory-updater/" QUILLORY_VERSION;

struct HttpSettings {
  std::chrono::milliseconds manifest_limit{20000};  // whole manifest request
  std::size_t manifest_cap = 1 << 20;               // manifest body bytes
  std::chrono::milliseconds connect_limit{20000};   // package: connecting
  std::chrono::seconds stall_limit{20};             // package: no byte for this long
  // Package: after the grace time the whole transfer must keep this average rate, so a line
  // that trickles a byte now and then cannot hold the install (and its flag) for ever.
  std::chrono::seconds rate_grace{30};
  std::uint64_t min_average_rate = 4096;   // bytes per second
  std::uint64_t package_cap = 1ull << 30;  // package bytes, announced or received
  // Extra CA bundle; only tests set it, the product trusts the system store.
  std::string ca_file;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET with Accept "application/json"; any status is an answer, transport failures are not.
// Redirects are followed to https only (else insecure_endpoint); a body over the cap is an
// `http` failure. Concurrent calls for the same address and settings share one request.
// A stop request ends the wait within about a second (as `other`).
Expected<HttpAnswer, UpdateFailure> fetch_manifest(const std::string& url,
                                                   const HttpSettings& settings,
                                                   std::stop_token stop = {});

// Receives each chunk's length and the length header (nothing when absent or zero).
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Receives each chunk's bytes as they are written (to hash them on the way).
using BlockFn = std::function<void(std::span<const std::uint8_t> bytes)>;

// GET with Accept "application/octet-stream" into `file`; a status outside 200..299 is
// download_status, so is a body over the announced length or the cap. A stall resumes with a
// range request (when the server accepts ranges) up to three times; a stall after that, or an
// average rate below the minimum, is a timeout. Stops (as `other`) when `stop` is requested.
Expected<void, UpdateFailure> download_package(const std::string& url,
                                               const std::filesystem::path& file,
                                               const HttpSettings& settings, const ChunkFn& chunk,
                                               std::stop_token stop, const BlockFn& blocks = {});

}  // namespace quillory::updates
