#include "lib/updates/manifest_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quillory::updates {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The scheme of "scheme:rest" when the text starts with a well-formed one.
std::string leading_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  auto scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return lower(std::string(scheme));
}

// Schemes whose URLs need an authority; others parse with an opaque path.
bool special_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws",
                                                        "wss",  "ftp",   "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

}  // namespace

std::string ManifestUrlError::to_chinese() const {
  switch (kind) {
    case Kind::Missing:
      return "尚未配置更新地址。";
    case Kind::NotHttps:
      return label + " 必须使用 https 地址，已拒绝不安全的更新地址。";
    case Kind::Invalid:
      break;
  }
  return label + " 不是有效的 https 地址。";
}

Expected<std::string, ManifestUrlError> validate_https_manifest_url(std::string_view text,
                                                                    std::string_view label) {
  using Kind = ManifestUrlError::Kind;
  auto refuse = [&](Kind kind) {
    return Unexpected<ManifestUrlError>(ManifestUrlError{kind, std::string(label)});
  };
  UrlHandle url(curl_url());
  if (!url) return refuse(Kind::Invalid);
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    // A URL of a scheme without authority ("mailto:x") is still a URL, just not https.
    auto scheme = leading_scheme(owned);
    if (!scheme.empty() && !special_scheme(scheme)) return refuse(Kind::NotHttps);
    return refuse(Kind::Invalid);
  }
  if (lower(part(url.get(), CURLUPART_SCHEME)) != "https") return refuse(Kind::NotHttps);
  std::string host = part(url.get(), CURLUPART_HOST);
  if (host.empty()) return refuse(Kind::Invalid);
  curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0);
  curl_url_set(url.get(), CURLUPART_HOST, lower(host).c_str(), 0);
  std::string normalised = part(url.get(), CURLUPART_URL);
  if (normalised.empty()) return refuse(Kind::Invalid);
  return normalised;
}

}  // namespace quillory::updates
