/*
 * Turns the body of an update manifest into a checked `Manifest`, picks the entry for the running
 * platform and fills the placeholders in an address. `parse_manifest` bounds the nesting, parses,
 * then reads members with the typed helpers, so a wrong type becomes a failure value, a skipped
 * entry or an empty field. Its result goes to `select_entry`, with keys such as those from
 * `platform_keys`; `build_placeholders` takes its words from the same keys, and
 * `fill_placeholders` puts them into a URL. The functions share no state, and the date helpers
 * convert between RFC 3339 and the display form.
 */
#include "lib/updates/manifest.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/updates/json_members.h"

namespace quillory::updates {
namespace {

// Reads exactly `count` decimal digits; a sign, a space or a range past the end gives nothing, so
// callers may probe fixed offsets before they know the length.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `month` must already be 1..12, as it indexes the table. February has 29 days in 2000 but 28 in
// 1900.
int days_in(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Only for 0..99; a negative or larger value would yield characters that are not digits.
std::string two(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Continues after the inserted text, so a replacement that contains `from` is not replaced
  // again. `from` must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Replaces `from` matched with the letters of its %xx escapes in either case.
void replace_all_escaped(std::string& text, std::string_view from, std::string_view to) {
  // Compares the whole pattern without regard to case, so the name between the escaped braces
  // matches in either case too. The loop bound below keeps `at + i` inside the text.
  auto equal_at = [&](std::size_t at) {
    for (std::size_t i = 0; i < from.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
          std::tolower(static_cast<unsigned char>(from[i])))
        return false;
    return true;
  };
  for (std::size_t at = 0; at + from.size() <= text.size();) {
    if (equal_at(at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    } else {
      ++at;
    }
  }
}

// True when no array or object nests deeper than `limit`, counted outside strings; checked before
// parsing so a deep body cannot make the parser build (or recurse into) millions of levels.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, `[[1],[2]]` passes because its depth peaks at 2, while `[[[` fails at
      // the third bracket. Unbalanced brackets are left for the parser to reject.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  DateTime d;
  // Fixed columns of `YYYY-MM-DDThh:mm:ss`. Once the seconds are read the text has at least 19
  // characters, which makes the separator lookups by index below valid.
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  d.year = *year;
  d.month = *month;
  d.day = *day;
  d.hour = *hour;
  d.minute = *minute;
  d.second = *second;
  // The month is tested before `days_in` uses it as an index.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month)) return {};
  // 60 is a leap second.
  if (d.hour > 23 || d.minute > 59 || d.second > 60) return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    // Kept as text, so any number of digits survives without rounding; a dot with no digit after
    // it is refused.
    d.fraction = std::string(s.substr(start, at - start));
  }
  // A time without an offset is refused: either a final Z or a signed `hh:mm` must end the text.
  if (at >= s.size()) return std::nullopt;
  if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) return d;
  if (s[at] != '+' && s[at] != '-') return std::nullopt;
  if (at + 6 != s.size() || s[at + 3] != ':') return std::nullopt;
  auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  // The sign covers hours and minutes together: `-05:30` gives -(5 * 60 + 30) = -330.
  d.offset_minutes = (s[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
  return d;
}

// The hour is not padded, unlike the other fields, and trailing zeros of the fraction go, down to
// one digit: `2024-05-01T09:05:07.250Z` becomes `2024-05-01 9:05:07.25 +00:00:00`.
std::string format_pub_date(const DateTime& d) {
  std::string year = std::to_string(d.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  std::string fraction = d.fraction;
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  // Split as a magnitude, since `/` and `%` on a negative number would hand `two` negative values;
  // -330 prints as `-05:30:00`.
  int offset = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
  return year + "-" + two(d.month) + "-" + two(d.day) + " " + std::to_string(d.hour) + ":" +
         two(d.minute) + ":" + two(d.second) + "." + fraction + " " +
         (d.offset_minutes < 0 ? "-" : "+") + two(offset / 60) + ":" + two(offset % 60) + ":00";
}

// The platform entry's `deltas`: entries with a non-empty from, url and signature and, when
// given, a size that is a non-negative integer.
static std::vector<DeltaEntry> parse_deltas(const nlohmann::json& entry) {
  std::vector<DeltaEntry> out;
  auto it = entry.find("deltas");
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    DeltaEntry e{optional_string(d, "from").value_or(""), optional_string(d, "url").value_or(""), 0,
                 optional_string(d, "signature").value_or("")};
    // A bad delta is dropped alone; the full package of the same entry stays usable.
    if (e.from.empty() || e.url.empty() || e.signature.empty()) continue;
    // A missing or null size stays 0, whereas a negative, fractional or text size drops the delta.
    if (auto size = d.find("size"); size != d.end() && !size->is_null()) {
      if (!size->is_number_unsigned()) continue;
      e.size = size->get<std::uint64_t>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

Expected<Manifest, UpdateFailure> parse_manifest(std::string_view body) {
  auto invalid = [](std::string why) { return fail_update(FailureKind::other, std::move(why)); };
  if (!nesting_within(body, kManifestDepthCap)) return invalid("manifest nests too deep");
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail_update(FailureKind::http, "manifest is not JSON");
  if (!doc.is_object()) return invalid("manifest is not an object");

  Manifest m;
  auto version = optional_string(doc, "version");
  // `name` also steps in when `version` is present but not a string.
  if (!version) version = optional_string(doc, "name");
  if (!version) return invalid("manifest has no version");
  auto parsed = parse_release_version(*version);
  if (!parsed) return invalid("manifest version is not a semantic version");
  m.version = std::move(*parsed);
  m.notes = optional_string(doc, "notes");
  m.rollout = read_rollout_members(doc);
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("pub_date is not a string");
    m.pub_date = parse_rfc3339(it->get<std::string>());
    if (!m.pub_date) return invalid("pub_date is not RFC 3339");
  }
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("platforms is not an object");
    // Set even for an empty object: from here the top-level `url` and `signature` are not read,
    // and `select_entry` reports no_platform if nothing matches.
    m.has_platforms = true;
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) continue;
      // An entry lacking its url or signature is kept with empty strings and does not fail the
      // manifest; `select_entry` passes over it.
      PlatformEntry e{.url = optional_string(entry, "url").value_or(""),
                      .signature = optional_string(entry, "signature").value_or(""),
                      .deltas = parse_deltas(entry),
                      .rollout = read_rollout_members(entry)};
      m.platforms.emplace_back(key, std::move(e));
    }
    return m;
  }
  // Empty counts as missing, as for a platform entry.
  auto url = optional_string(doc, "url");
  if (!url || url->empty()) return invalid("the `url` field was not set on the updater response");
  auto signature = optional_string(doc, "signature");
  if (!signature || signature->empty())
    return invalid("the `signature` field was not set on the updater response");
  m.fallback = PlatformEntry{
      .url = std::move(*url), .signature = std::move(*signature), .deltas = {}, .rollout = {}};
  return m;
}

std::vector<std::string> platform_keys() {
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#else
#error "unsupported processor for the updater's platform keys"
#endif
#if defined(__APPLE__)
  return {"darwin-" + arch + "-app", "darwin-" + arch};
#else
  // Order is preference: the specific key comes first, and `build_placeholders` relies on it
  // having three parts.
  return {"linux-" + arch + "-bundle", "linux-" + arch};
#endif
}

Expected<PlatformEntry, UpdateFailure> select_entry(const Manifest& manifest,
                                                    std::span<const std::string> keys) {
  if (!manifest.has_platforms) {
    if (manifest.fallback) return *manifest.fallback;
    return fail_update(FailureKind::other, "no url/signature");
  }
  // Keys form the outer loop, so their order decides, not the manifest's. If `linux-x86_64-bundle`
  // has an empty signature, `linux-x86_64` is tried next.
  for (const auto& key : keys)
    for (const auto& [name, entry] : manifest.platforms)
      if (name == key && !entry.url.empty() && !entry.signature.empty()) return entry;
  return fail_update(FailureKind::no_platform, "no entry for this platform");
}

Placeholders build_placeholders(const SemVer& running) {
  std::string version = to_string(running);
  // A bare plus in a query is commonly decoded as a space, so `1.2.0+5` goes out as `1.2.0%2B5`.
  replace_all(version, "+", "%2B");
  auto keys = platform_keys();
  // "<os>-<arch>-<kind>": the first key names all three words.
  const std::string& first = keys.front();
  // Cuts at the first and last hyphen: in `linux-x86_64-bundle` these are at 5 and 12, leaving six
  // characters, `x86_64`, between them.
  auto a = first.find('-'), b = first.rfind('-');
  return {version, first.substr(0, a), first.substr(a + 1, b - a - 1), first.substr(b + 1)};
}

std::string fill_placeholders(std::string_view url, const Placeholders& v) {
  std::string out(url);
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &v.current_version},
      {"target", &v.target},
      {"arch", &v.arch},
      {"bundle_type", &v.bundle_type}};
  // Each name is replaced in its plain and its percent-encoded form; a placeholder with another
  // name stays in the address as it is.
  for (const auto& [name, value] : names) {
    replace_all(out, "{{" + std::string(name) + "}}", *value);
    replace_all_escaped(out, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  }
  return out;
}

}  // namespace quillory::updates
