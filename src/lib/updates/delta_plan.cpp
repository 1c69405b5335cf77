/*
 * Picks a delta for the running version, reads and writes the comment that names its hashes, and
 * keeps a list of tried addresses in the data folder. choose_delta returns the first match,
 * delta_tried looks its address up in the list and remember_delta adds it. parse_delta_comment
 * reads back what delta_comment writes, except the version entry, which it skips.
 */
#include "lib/updates/delta_plan.h"

#include <fstream>
#include <vector>

namespace quillory::updates {
namespace {

// Drops each leading v, so "v1.2" and "vv1.2" both give "1.2".
std::string_view without_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// A file that can't be opened gives no lines, so nothing counts as tried.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The record only needs the latest few releases' deltas.
constexpr std::size_t kTriedKept = 32;

}  // namespace

std::optional<DeltaClaims> parse_delta_comment(std::string_view comment) {
  DeltaClaims claims;
  bool from = false, before = false, after = false;
  while (!comment.empty()) {
    const auto tab = comment.find('\t');
    const std::string_view entry = comment.substr(0, tab);
    comment = tab == std::string_view::npos ? std::string_view{} : comment.substr(tab + 1);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    // Splits at the first colon, so a value may hold more of them.
    const std::string_view key = entry.substr(0, colon), value = entry.substr(colon + 1);
    if (key == "from" && !value.empty()) {
      claims.from = std::string(value);
      from = true;
    } else if (key == "before") {
      // If the key comes twice the later one counts, and a malformed one clears the flag, so the
      // whole comment is refused.
      before = from_hex(value, claims.before);
    } else if (key == "after") {
      after = from_hex(value, claims.after);
    }
  }
  if (!from || !before || !after) return std::nullopt;
  return claims;
}

std::string delta_comment(std::string_view to, std::string_view from, const TreeHash& before,
                          const TreeHash& after) {
  return "version:" + std::string(to) + "\tfrom:" + std::string(from) +
         "\tbefore:" + to_hex(before) + "\tafter:" + to_hex(after);
}

bool same_release(std::string_view a, std::string_view b) {
  return without_v(a) == without_v(b);
}

std::optional<DeltaEntry> choose_delta(std::span<const DeltaEntry> deltas,
                                       std::string_view running) {
  // An address with a line break is passed over, since remember_delta wouldn't record it.
  for (const auto& d : deltas)
    if (same_release(d.from, running) && d.url.find_first_of("\r\n") == std::string::npos) return d;
  return std::nullopt;
}

bool delta_tried(const std::filesystem::path& data_dir, std::string_view url) {
  for (const auto& line : read_lines(data_dir / kTriedDeltasFile))
    if (line == url) return true;
  return false;
}

void remember_delta(const std::filesystem::path& data_dir, std::string_view url) {
  // One line each; an address with a line break could forge another entry.
  if (url.find_first_of("\r\n") != std::string_view::npos) return;
  const auto file = data_dir / kTriedDeltasFile;
  auto lines = read_lines(file);
  lines.emplace_back(url);
  // Drops the oldest from the front: a 33rd address pushes out the first.
  if (lines.size() > kTriedKept)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kTriedKept));
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Written beside the real file and renamed over it, so a failed write leaves the old list whole.
  const auto temp = file.string() + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    if (!out.flush()) return;
  }
  std::filesystem::rename(temp, file, ec);
}

}  // namespace quillory::updates
