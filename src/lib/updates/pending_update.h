// The release the last check found: everything the install needs, without asking the server
// again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/semver.h"
#include "lib/updates/http.h"
#include "lib/updates/manifest.h"

namespace quillory::updates {

struct PendingUpdate {
  SemVer version;
  std::string version_text;  // canonical form
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::string package_url;
  std::string signature;  // Base64 text of the signature file
  // The settings of the check that found it.
  std::string pubkey;
  HttpSettings http;
  std::filesystem::path bundle;         // the installed bundle to replace
  std::string spare_pubkey;             // trusted like `pubkey`
  std::vector<DeltaEntry> deltas = {};  // of the chosen platform entry
  ReleaseTerms terms;                   // rollout share, critical flag, minimum version
};

}  // namespace quillory::updates
