// The compiled-in files (generated at build time from ui/ and icons/).
#pragma once

#include <cstddef>

namespace quillory::config::embedded {

struct File {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

extern const File kFiles[];
extern const std::size_t kFileCount;
extern const unsigned char kWindowIcon[4096];  // 32 x 32 RGBA
extern const char kSettingsScriptSha256[];     // base64 of the SHA-256 of /settings.js

}  // namespace quillory::config::embedded
