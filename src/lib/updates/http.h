// The updater's HTTPS requests (libcurl, the system's trust store).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/common/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

inline constexpr std::string_view kUserAgent = "quillory-updater/" QUILLORY_VERSION;

struct HttpSettings {
  std::chrono::milliseconds manifest_limit{20000};  // whole manifest request
  std::chrono::milliseconds connect_limit{20000};   // package: connecting
  std::chrono::seconds stall_limit{20};             // package: no byte for this long
  // Extra CA bundle; only tests set it, the product trusts the system store.
  std::string ca_file;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET with Accept "application/json"; any status is an answer, transport failures are not.
Expected<HttpAnswer, UpdateFailure> fetch_manifest(const std::string& url,
                                                   const HttpSettings& settings);

// Receives each chunk's length and the length header (nothing when absent or zero).
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GET with Accept "application/octet-stream" into `file`; a status outside 200..299 is
// download_status. Stops (as `other`) when `stop` is requested.
Expected<void, UpdateFailure> download_package(const std::string& url,
                                               const std::filesystem::path& file,
                                               const HttpSettings& settings, const ChunkFn& chunk,
                                               std::stop_token stop);

}  // namespace quillory::updates
