// The loopback HTTP/1.1 client for the workbench service: one request per connection, read
// until the service closes it. No chunked decoding, redirects or reuse: the service sends
// length-delimited replies and closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "lib/service/http_reply.h"

namespace quillory::service {

inline constexpr std::string_view kCannotConnect = "无法连接本机服务：";

struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;  // per single read
  std::optional<std::chrono::milliseconds> write;
};
// Short, because the GET runs in polling loops; long, because the POST waits on a remote
// image provider behind the service.
inline constexpr HttpTimeouts kGetTimeouts{std::chrono::milliseconds(400),
                                           std::chrono::milliseconds(800), std::nullopt};
inline constexpr HttpTimeouts kPostTimeouts{std::chrono::seconds(20), std::chrono::seconds(25),
                                            std::chrono::seconds(10)};

// Every wait inside an exchange also ends once `stop` is requested (the exchange then fails), so
// a quitting app never waits out a time limit.

// GET 127.0.0.1:port`path`; the JSON body of a 200 reply, or nothing on any failure.
std::optional<nlohmann::json> http_json(std::uint16_t port, std::string_view path,
                                        std::stop_token stop = {});

// POST `body` as JSON; (ok for 2xx, the JSON reply or {"error": its first 200 characters}).
// Fails with "无法连接本机服务：…" when it cannot connect, else with the system's text.
Result<PostReply> http_post_json(std::uint16_t port, std::string_view path,
                                 const nlohmann::json& body, std::stop_token stop = {});

// The same exchanges with other time limits.
std::optional<nlohmann::json> http_json(std::uint16_t port, std::string_view path,
                                        const HttpTimeouts& timeouts, std::stop_token stop = {});
Result<PostReply> http_post_json(std::uint16_t port, std::string_view path,
                                 const nlohmann::json& body, const HttpTimeouts& timeouts,
                                 std::stop_token stop = {});

}  // namespace quillory::service
