/*
 * Turns an address text into a normalised https URL, or into a refusal that can be shown in
 * Chinese. The text is parsed first; only when that fails is its raw scheme inspected, to tell an
 * address of another kind from a broken https one. A parsed address must then have the https
 * scheme and a host, and the caller gets the normalised text back, not its own input.
 */
#include "lib/updates/manifest_url.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/url.h"

namespace quillory::updates {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The scheme of "scheme:rest" when the text starts with a well-formed one.
std::string leading_scheme(std::string_view text) {
  auto colon = text.find(':');
  // Both ":x" and a text without a colon give an empty result, and the test for 0 keeps scheme[0]
  // below in range.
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
  const std::string owned(text);
  auto parts = parse_url(owned);
  if (!parts) {
    // A URL of a scheme without authority ("mailto:x") is still a URL, just not https.
    auto scheme = leading_scheme(owned);
    // "mailto:x", if it does not parse, is reported as NotHttps, while a malformed "https:"
    // address is Invalid because https is on the special list. The list is compared by exact case,
    // which works because leading_scheme returns lower case.
    if (!scheme.empty() && !special_scheme(scheme)) return refuse(Kind::NotHttps);
    return refuse(Kind::Invalid);
  }
  if (parts->scheme != "https") return refuse(Kind::NotHttps);
  if (parts->host.empty()) return refuse(Kind::Invalid);
  auto normalised = normalize_url(owned, UrlHost::lower_case);
  if (!normalised) return refuse(Kind::Invalid);
  return *normalised;
}

}  // namespace quillory::updates
