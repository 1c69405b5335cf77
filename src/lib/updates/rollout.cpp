/*
 * Decides whether an install is offered a release and whether it may take a delta. JSON members
 * from the top level and from one entry are read separately, then release_terms merges them with
 * the trusted comment. For a gradual rollout, the stored install id and the version hash to a
 * bucket that release_offered compares with the share. The id has to persist, or an install would
 * change buckets between checks.
 */
#include "lib/updates/rollout.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// The value of the first `name:` entry among the comment's tab-separated entries.
std::optional<std::string_view> comment_entry(std::string_view comment, std::string_view name) {
  // The colon must follow the name directly, so "critical" does not match "critical_fix: 1". In
  // "critical: 1\tminimum_version: 1.2.0" it yields "1".
  while (!comment.empty()) {
    const auto tab = comment.find('\t');
    std::string_view entry = comment.substr(0, tab);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == ':')
      return trim_space(entry.substr(name.size() + 1));
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

// 32 digits are the 16 bytes of random_id in hex; uppercase is refused.
bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_id(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::string_view id = trim_space(text);
  if (!valid_id(id)) return std::nullopt;
  return std::string(id);
}

Result<std::string> random_id() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return fail(std::strerror(errno));
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace

RolloutMembers read_rollout_members(const nlohmann::json& object) {
  RolloutMembers m;
  if (!object.is_object()) return m;
  // A missing or null share stays unset. Text such as "50", or a number like 120, leaves the 0 set
  // below.
  if (auto it = object.find("rollout"); it != object.end() && !it->is_null()) {
    // A share that cannot be read holds the release back: an unsigned member may only delay.
    m.rollout = 0;
    if (it->is_number() && !it->is_boolean()) {
      const double percent = it->get<double>();
      if (percent >= 0 && percent <= 100)
        m.rollout = static_cast<std::uint32_t>(std::lround(percent * (kRolloutBuckets / 100)));
    }
  }
  if (auto it = object.find("critical"); it != object.end() && it->is_boolean())
    m.critical = it->get<bool>();
  // A value that is not text becomes an empty string, not unset, so it still overrides the top
  // level's minimum and goes through the parser.
  if (auto it = object.find("minimum_version"); it != object.end() && !it->is_null())
    m.minimum_version = it->is_string() ? it->get<std::string>() : std::string();
  return m;
}

ReleaseTerms release_terms(const RolloutMembers& top, const RolloutMembers& entry,
                           std::string_view trusted_comment) {
  ReleaseTerms terms;
  // Presence decides, not value: an entry share of 0 wins over a top share of 100.
  if (auto share = entry.rollout ? entry.rollout : top.rollout) terms.rollout = *share;
  if (auto word = comment_entry(trusted_comment, "critical"))
    terms.critical = *word == "true" || *word == "1";
  // The highest minimum wins: 1.2.0 listed and 1.4.0 in the comment give 1.4.0. One unreadable
  // text sets the flag even if the other parses.
  auto raise_minimum = [&](std::string_view text) {
    auto version = parse_release_version(text);
    if (!version) {
      terms.minimum_unreadable = true;
    } else if (!terms.minimum_version || *version > *terms.minimum_version) {
      terms.minimum_version = std::move(*version);
    }
  };
  const auto& listed = entry.minimum_version ? entry.minimum_version : top.minimum_version;
  if (listed) raise_minimum(*listed);
  if (auto signed_minimum = comment_entry(trusted_comment, "minimum_version"))
    raise_minimum(*signed_minimum);
  return terms;
}

// Equal input gives an equal bucket, so repeated checks agree. Mixing in the version makes each
// release draw its early installs afresh. Changing any step would reshuffle installs in the middle
// of a rollout.
std::uint32_t rollout_bucket(std::string_view install_id, const SemVer& version) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(install_id);
  mix("\n");
  mix(to_string(version));
  // FNV's low digits follow the last bytes closely; the finaliser spreads every bit.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<std::uint32_t>(h % kRolloutBuckets);
}

bool release_offered(const ReleaseTerms& terms, bool manual, std::optional<std::uint32_t> bucket) {
  if (manual || terms.critical || terms.rollout >= kRolloutBuckets) return true;
  // Strictly less, so a share of 0 offers nothing, and raising the share keeps everyone already
  // included. Without a bucket the release is held back.
  return bucket && *bucket < terms.rollout;
}

bool delta_allowed(const SemVer& running, const ReleaseTerms& terms) {
  if (terms.minimum_unreadable) return false;
  // Running exactly the minimum is enough: 1.4.0 passes a minimum of 1.4.0, 1.3.9 does not.
  return !terms.minimum_version || !(*terms.minimum_version > running);
}

Result<std::string> install_id(const fs::path& data_dir) {
  const fs::path file = data_dir / kInstallIdFile;
  if (auto kept = read_id(file)) return *kept;
  if (auto made = create_private_dir(data_dir); !made) return fail(made.error());
  auto id = random_id();
  if (!id) return id;
  // The temporary file sits in the same folder because link and rename do not cross file systems.
  // It is written and synced before it gets the final name, so readers do not meet half an id.
  std::string temp = (data_dir / (std::string(kInstallIdFile) + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const std::string line = *id + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  // Saved at once, since close and unlink may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::strerror(write_errno));
  }
  // A link never replaces: of two first uses at once, the second finds the first one's id.
  if (::link(temp.c_str(), file.c_str()) == 0) {
    ::unlink(temp.c_str());
    return id;
  }
  int err = errno;
  if (err == EEXIST) {
    // If the existing file holds a valid id, that one is returned and ours is dropped, so both
    // callers agree.
    if (auto theirs = read_id(file)) {
      ::unlink(temp.c_str());
      return *theirs;
    }
  }
  // A damaged id, or a file system without links: ours takes the place.
  if (err == EEXIST || err == EPERM || err == ENOTSUP) {
    if (::rename(temp.c_str(), file.c_str()) == 0) return id;
    err = errno;
  }
  ::unlink(temp.c_str());
  return fail(std::strerror(err));
}

}  // namespace quillory::updates
