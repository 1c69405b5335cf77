// The delta maker, built from the same sources as the app's updater module:
//   quillory-delta make [--level N] --from OLD_VERSION --to NEW_VERSION OLD.tar.gz NEW.tar.gz OUT
//       unpacks both packages as the app does and writes the delta OUT; prints
//       "before <hex>", "after <hex>" and "size <bytes>"
//   quillory-delta hash BUNDLE_FOLDER
//       prints the folder's tree hash
//   quillory-delta apply DELTA OLD_BUNDLE NEW_FOLDER AFTER_HEX
//       builds NEW_FOLDER as the app would (checks and measurements)
//   quillory-delta unpack PACKAGE NEW_FOLDER
//       unpacks a full package as the app does (to compare with apply)
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/updates/delta.h"
#include "lib/updates/remove_on_exit.h"
#include "lib/updates/unpack.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory::updates;

int usage() {
  std::fprintf(stderr,
               "usage: quillory-delta make [--level N] --from V --to V OLD.tar.gz NEW.tar.gz OUT\n"
               "       quillory-delta hash FOLDER\n"
               "       quillory-delta apply DELTA OLD_BUNDLE NEW_FOLDER AFTER_HEX\n"
               "       quillory-delta unpack PACKAGE NEW_FOLDER\n");
  return 2;
}

int failed(const char* what, const UpdateFailure& f) {
  std::fprintf(stderr, "quillory-delta: %s: %s\n", what, f.detail.c_str());
  return 1;
}

int make(std::vector<std::string_view> args) {
  int level = 19;
  std::string from, to;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--level" && has_value) {
      level = std::atoi(std::string(args[++i]).c_str());
    } else if (args[i] == "--from" && has_value) {
      from = args[++i];
    } else if (args[i] == "--to" && has_value) {
      to = args[++i];
    } else {
      files.emplace_back(args[i]);
    }
  }
  if (files.size() != 3 || from.empty() || to.empty() || level < 1 || level > 22) return usage();
  std::string pattern = (fs::temp_directory_path() / "quillory-delta.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("quillory-delta: mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  RemoveOnExit cleanup(work);
  if (auto u = unpack_bundle(files[0], work / "old"); !u) return failed("old package", u.error());
  if (auto u = unpack_bundle(files[1], work / "new"); !u) return failed("new package", u.error());
  auto made = make_delta(work / "old", work / "new", from, to, files[2], level);
  if (!made) return failed("make", made.error());
  std::printf("before %s\nafter %s\nsize %llu\n", to_hex(made->before).c_str(),
              to_hex(made->after).c_str(), static_cast<unsigned long long>(made->size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string_view mode = args.front();
  args.erase(args.begin());
  if (mode == "make") return make(args);
  if (mode == "hash" && args.size() == 1) {
    auto hash = tree_hash(fs::path(args[0]));
    if (!hash) return failed("hash", hash.error());
    std::printf("%s\n", to_hex(*hash).c_str());
    return 0;
  }
  if (mode == "apply" && args.size() == 4) {
    TreeHash after{};
    if (!from_hex(args[3], after)) return usage();
    auto built = build_from_delta(fs::path(args[0]), fs::path(args[1]), fs::path(args[2]), after);
    if (!built) return failed("apply", built.error());
    return 0;
  }
  if (mode == "unpack" && args.size() == 2) {
    auto unpacked = unpack_bundle(fs::path(args[0]), fs::path(args[1]));
    if (!unpacked) return failed("unpack", unpacked.error());
    return 0;
  }
  return usage();
}
