/*
 * Creates folders and copies a tree by walking one level at a time, with copy_dir calling itself
 * for each real subfolder. Failures travel back up as a Status carrying the system's text.
 */
#include "lib/common/files.h"

namespace quillory {

namespace fs = std::filesystem;

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status copy_dir(const fs::path& source, const fs::path& target) {
  if (auto made = create_dirs(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const auto& entry = *it;
    const fs::path to = target / entry.path().filename();
    // The entry itself, not what a link points at: linked folders are copied as files.
    auto type = entry.symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_directory(type)) {
      if (auto copied = copy_dir(entry.path(), to); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(ec.message());
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop normally,
  // so a listing cut short shows up only in this check.
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace quillory
