// The client's choices about delta packages, without the libraries: which delta fits the running
// version, what its trusted comment claims, and which deltas were tried already.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/updates/delta.h"
#include "lib/updates/manifest.h"

namespace quillory::updates {

// The file in the data folder naming the deltas tried once (one address a line): a delta that
// failed, or whose install was cut short, is never tried again.
inline constexpr std::string_view kTriedDeltasFile = "update-deltas-tried";

// What a delta's trusted comment names, among its tab-separated entries:
// version:<to> from:<from> before:<hex> after:<hex>.
struct DeltaClaims {
  std::string from;
  TreeHash before{};
  TreeHash after{};
};
std::optional<DeltaClaims> parse_delta_comment(std::string_view trusted_comment);
// The trusted comment the maker signs a delta with.
std::string delta_comment(std::string_view to, std::string_view from, const TreeHash& before,
                          const TreeHash& after);

// Whether two version texts name the same release (a leading `v` ignored on both sides).
bool same_release(std::string_view a, std::string_view b);
// The first entry whose `from` is the running version (a leading `v` ignored on both sides).
std::optional<DeltaEntry> choose_delta(std::span<const DeltaEntry> deltas,
                                       std::string_view running);

bool delta_tried(const std::filesystem::path& data_dir, std::string_view url);
// Best effort: a data folder that cannot be written only means the delta may be tried again.
void remember_delta(const std::filesystem::path& data_dir, std::string_view url);

}  // namespace quillory::updates
