/*
 * Turns version text into a SemVer, orders two of them and writes one back as text. parse_semver
 * cuts sections off the end of the text, build first and then pre-release, until three dotted
 * numbers remain. Comparison looks at those numbers, then pre, then build, and equality asks the
 * same comparison, so the two cannot disagree. Malformed text gives nullopt, not a partly filled
 * version.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quillory {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // A lone "0" passes, but "01" is refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number past 64 bits sets ec, so it is refused instead of wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The parts are views into s and must not outlive its text. Empty text gives one empty part, which
// the callers' checks refuse: "1.2.3-" fails that way.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    // For the last part `at` is npos, and substr cuts the oversized count back to the end of s.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Identifier by identifier: numbers numerically and below words, words in ASCII order, a
// shorter list of equal prefix first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // With no leading zeros the longer digit string is the larger number, so 9 sorts before 10
      // by length alone. Nothing is converted, so identifiers of any length compare without
      // overflow.
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part must go first because its identifiers may hold '-': in "1.2.3+a-b" the dash
  // belongs to the build.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!valid_identifier(part)) return std::nullopt;
      v.build.emplace_back(part);
    }
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!valid_identifier(part)) return std::nullopt;
      // Only the pre-release part refuses leading zeros: "1.0.0-01" fails while "1.0.0+01" is
      // accepted.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<SemVer> parse_release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return parse_semver(text);
}

bool SemVer::operator==(const SemVer& other) const {
  return (*this <=> other) == 0;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0)
    return c;
  // A release sorts after its pre-releases.
  if (pre.empty() != other.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Here both versions have a pre-release part or neither has; two empty lists compare equal.
  if (auto c = compare_identifiers(pre, other.pre); c != 0) return c;
  // Build metadata last, so versions that differ only in it are not equal.
  return compare_identifiers(build, other.build);
}

std::string to_string(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // The first identifier brings the section's sign, so an empty list writes nothing.
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) out += (i == 0 ? "+" : ".") + v.build[i];
  return out;
}

}  // namespace quillory
