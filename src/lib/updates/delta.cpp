/*
 * Builds a new bundle folder from the installed one plus a delta file, and hashes folder trees so
 * that both the starting point and the result can be checked. `build_from_delta` checks the
 * header, lays out the old folders and links, applies the records, copies the files no record
 * touched, sets folder modes and hashes what it made. `Reader` goes through the delta once, front
 * to back, so the order of the read calls is the file format. `Carried` links the steps: it holds
 * what is still to be copied or given its mode. A failure returns at once and leaves the partly
 * built folder to the caller.
 */
#include "lib/updates/delta.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "lib/updates/install.h"
#include "lib/updates/unpack.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// Longest path, link target and version text a delta may carry.
constexpr std::uint32_t kNameCap = 4096;

Unexpected<UpdateFailure> corrupt(std::string why) {
  return fail_update(FailureKind::other, "delta: " + std::move(why));
}
// Takes errno as it is on entry, so call it directly after the system call that failed.
Unexpected<UpdateFailure> errno_failure(std::string what) {
  return fs_error(errno, std::move(what));
}

// These two paths stay outside the scheme: `list_tree` skips them, so they are neither hashed nor
// copied, and `inside` refuses a record that names one. The whole relative path is compared, so
// the same file name elsewhere in the tree is an ordinary entry.
bool left_out(const std::string& path) {
  return path == kBundleMarker || path == kWorkbenchEnv;
}

// 32-byte unkeyed libsodium hash of the content, read 1 MiB at a time so large files are not held
// in memory. O_NOFOLLOW makes the open fail if the last path component is a link.
Expected<std::array<std::uint8_t, 32>, UpdateFailure> hash_file(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_failure("open " + file.string());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure("read " + file.string());
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// Least significant byte first on every machine, so the hash does not depend on byte order: mode
// 0644 is 0x1a4 and gives a4 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads a delta from the start of its file, a buffer at a time.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(1 << 16) {}
  // All or nothing for the caller: false means the input ended before `n` bytes, and what was
  // already copied to `out` must not be used. A request may span several buffer fills.
  bool read(void* out, std::size_t n) {
    auto* to = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      const std::size_t take = std::min(n, end_ - pos_);
      std::copy_n(buffer_.data() + pos_, take, to);
      pos_ += take;
      to += take;
      n -= take;
    }
    return true;
  }
  // Little-endian, the width being that of `T`: as a 16-bit number the bytes 10 27 give 0x2710,
  // which is 10000.
  template <class T>
  bool number(T& v) {
    std::uint8_t bytes[sizeof(T)];
    if (!read(bytes, sizeof bytes)) return false;
    v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T(bytes[i]) << (8 * i));
    return true;
  }
  // `T` is the width of the length prefix, 16 bits in the header and 32 bits in the records. The
  // cap is checked before the string grows, so a length of 5000 is refused without allocating.
  template <class T>
  bool text(std::string& s) {
    T length = 0;
    if (!number(length) || length > kNameCap) return false;
    s.assign(length, '\0');
    return read(s.data(), length);
  }
  bool at_end() { return pos_ == end_ && !fill(); }

 private:
  // Overwrites the buffer, so it may be called only when `pos_ == end_`; both callers test that
  // first.
  bool fill() {
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

// A file mapped read-only, as the prefix of a patch.
class Mapped {
 public:
  Mapped() = default;
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  // Call it once per object, since the destructor unmaps a single mapping. The mapping stays valid
  // after the descriptor closes at the end of this function.
  Expected<void, UpdateFailure> map(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_failure("open patch source");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_failure("stat patch source");
    if (!S_ISREG(st.st_mode)) return corrupt("patch source is not a file");
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero. An empty source therefore succeeds without a mapping, and
    // `inflate` then decompresses without a prefix.
    if (size_ == 0) return {};
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) return errno_failure("map patch source");
    data_ = at;
    return {};
  }
  const void* data() const { return data_; }
  std::size_t size() const { return data_ ? size_ : 0; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Returns 0 or the errno value. A write may take only part of the data, so it goes on from where
// the last one stopped.
int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Decompresses one frame of `length` bytes from the delta into `out_fd`.
Expected<void, UpdateFailure> inflate(Reader& in, std::uint64_t length, int out_fd, ZSTD_DCtx* d,
                                      const Mapped* prefix) {
  // One context serves all records. The reset drops the previous file's prefix and parameters,
  // which is why the window limit is set again on each call.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kDeltaWindowLogMax);
  // zstd keeps a reference to the prefix and does not copy it, so the mapping must outlive the
  // decompression. It applies to the next frame only.
  if (prefix && prefix->size() > 0 &&
      ZSTD_isError(ZSTD_DCtx_refPrefix(d, prefix->data(), prefix->size())))
    return corrupt("prefix refused");
  std::vector<char> input(1 << 16);
  std::vector<char> output(ZSTD_DStreamOutSize());
  // Holds zstd's last return value, where 0 means the frame is complete and flushed. Starting at 1
  // makes a record with `length` 0 fail as unfinished instead of producing an empty file.
  std::size_t last = 1;
  while (length > 0) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, input.size()));
    if (!in.read(input.data(), take)) return corrupt("truncated payload");
    length -= take;
    ZSTD_inBuffer ib{input.data(), take, 0};
    while (ib.pos < ib.size) {
      // The frame ended before the record's bytes did. A second frame packed into the same record
      // is refused here too.
      if (last == 0) return corrupt("bytes after the frame");
      ZSTD_outBuffer ob{output.data(), output.size(), 0};
      last = ZSTD_decompressStream(d, &ob, &ib);
      if (ZSTD_isError(last)) return corrupt(ZSTD_getErrorName(last));
      if (int e = write_all(out_fd, output.data(), ob.pos); e != 0) return fs_error(e, "write");
    }
  }
  if (last != 0) return corrupt("unfinished frame");
  return {};
}

// Keeps empty parts, which `inside` relies on to refuse them: "a//b" gives "a", "" and "b", while
// "/a" and "a/" each give one empty part.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A record's path below `root`: no empty, "." or ".." part, and every folder on the way a real
// folder (never a link), so nothing is written outside the tree being built.
Expected<fs::path, UpdateFailure> inside(const fs::path& root, const std::string& path) {
  if (path.empty() || left_out(path)) return corrupt("bad path: " + path);
  fs::path at = root;
  const auto parts = split(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
      return corrupt("bad path: " + path);
    // A part holds no slash, so appending it cannot replace `root` the way an absolute path would.
    at /= parts[i];
    // The last part is not looked up, because whether it must exist depends on the record. For
    // "lib/x" only "lib" has to be a real folder already.
    if (i + 1 == parts.size()) break;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return corrupt("no folder on the way to " + path);
  }
  return at;
}

Expected<void, UpdateFailure> copy_file(const fs::path& from, const fs::path& to, unsigned mode) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return errno_failure("open " + from.string());
  // O_EXCL fails on an existing entry, so a copy never overwrites what a record wrote. The mode
  // comes from fchmod at the end, which the umask does not affect.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno_failure("create " + to.string());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_failure("stat " + from.string());
  // The size is read once, and each call may copy less than asked. The null offsets make both
  // descriptors advance by themselves.
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n =
        ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure("copy " + from.string());
    if (n == 0) return corrupt("file shrank while copied: " + from.string());
    left -= n;
  }
  if (::fchmod(out.get(), mode & 0777) != 0) return errno_failure("chmod");
  // Closed by hand because an error reported at close would be lost in the destructor.
  if (int e = out.close(); e != 0) return fs_error(e, "close");
  return {};
}

// What the new tree takes from the old bundle as it is: folder modes, set at the end (a
// read-only folder must still take new entries), and the files still to be copied, with their
// modes. The copies wait until every record is applied, so a file that is patched or removed
// is never copied first.
struct Carried {
  std::map<std::string, unsigned> folders;
  std::map<std::string, unsigned> files;
};

// Makes the old bundle's folders and links in `dest` and notes its files in `carried`.
Expected<void, UpdateFailure> lay_out_tree(const fs::path& old_bundle, const fs::path& dest,
                                           Carried& carried) {
  auto entries = list_tree(old_bundle);
  if (!entries) return Unexpected<UpdateFailure>(entries.error());
  // mkdir fails if `dest` exists, so each build starts from nothing.
  if (::mkdir(dest.c_str(), 0700) != 0) return errno_failure("mkdir new bundle");
  // The entries are sorted by path, so "a" comes before "a/b" and each folder is made before what
  // it contains.
  for (const auto& e : *entries) {
    const fs::path to = dest / e.path;
    if (e.kind == 'd') {
      if (::mkdir(to.c_str(), 0700) != 0) return errno_failure("mkdir");
      carried.folders[e.path] = e.mode;
    } else if (e.kind == 'l') {
      if (::symlink(e.target.c_str(), to.c_str()) != 0) return errno_failure("symlink");
    } else {
      carried.files[e.path] = e.mode;
    }
  }
  return {};
}

Expected<void, UpdateFailure> copy_carried(const fs::path& old_bundle, const fs::path& dest,
                                           const Carried& carried) {
  for (const auto& [path, mode] : carried.files)
    if (auto copied = copy_file(old_bundle / path, dest / path, mode); !copied) return copied;
  return {};
}

// A record is an op byte, a path with a 32-bit length, then what the op needs: 'r' removes, 'd'
// makes a folder, 'l' a link, 'f' a whole file, 'p' patches, 'm' sets a mode and 'e' ends. Order
// matters: a folder must be made before its entries, and emptied, carried files included, before
// it is removed.
Expected<void, UpdateFailure> apply_records(Reader& in, const fs::path& old_bundle,
                                            const fs::path& dest, Carried& carried) {
  auto& folders = carried.folders;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> d(ZSTD_createDCtx());
  if (!d) return corrupt("no decompression context");
  while (true) {
    std::uint8_t op = 0;
    std::string path;
    if (!in.number(op) || !in.text<std::uint32_t>(path)) return corrupt("truncated record");
    if (op == 'e') {
      // The end record has an empty path and must be the last thing in the file; running out of
      // input without it is a truncated record.
      if (!path.empty() || !in.at_end()) return corrupt("bytes after the end");
      return {};
    }
    auto at = inside(dest, path);
    if (!at) return Unexpected<UpdateFailure>(at.error());
    std::uint32_t mode = 0;
    if ((op == 'd' || op == 'f' || op == 'p' || op == 'm') && !in.number(mode))
      return corrupt("truncated record");
    // Drops setuid, setgid and sticky bits, so no record can set them.
    mode &= 0777;
    struct stat st {};
    // A file still to be copied counts as there.
    const auto waiting = carried.files.find(path);
    const bool carried_file = waiting != carried.files.end();
    const bool exists = carried_file || ::lstat(at->c_str(), &st) == 0;
    // There is nothing on disk to stat for a carried file, so its type is filled in and the
    // S_ISREG tests below work for both cases.
    if (carried_file) st.st_mode = S_IFREG;
    switch (op) {
      case 'r':
        if (!exists) return corrupt("removes a missing entry: " + path);
        if (carried_file)
          carried.files.erase(waiting);
        else if (::remove(at->c_str()) != 0)
          return errno_failure("remove " + path);
        // Otherwise the final chmod pass would fail on a folder that is gone. For a file this does
        // nothing.
        folders.erase(path);
        break;
      case 'd':
        if (exists) return corrupt("folder over an entry: " + path);
        if (::mkdir(at->c_str(), 0700) != 0) return errno_failure("mkdir " + path);
        folders[path] = mode;
        break;
      case 'l': {
        std::string target;
        if (!in.text<std::uint32_t>(target)) return corrupt("truncated link");
        // The target is judged together with the link's own path, since a relative one depends on
        // it: "../x" stays in the tree for a link at "a/b" and leaves it for one at "b".
        if (exists || !link_stays_inside(split(path), target)) return corrupt("bad link: " + path);
        if (::symlink(target.c_str(), at->c_str()) != 0) return errno_failure("symlink " + path);
        break;
      }
      case 'f':
      case 'p': {
        // Counts the compressed bytes in the delta, not the size of the resulting file.
        std::uint64_t length = 0;
        if (!in.number(length)) return corrupt("truncated record");
        Mapped source;
        if (op == 'p') {
          if (!exists || !S_ISREG(st.st_mode)) return corrupt("patch of a missing file: " + path);
          // The source is the old bundle's file at the same path, so dropping the entry in the new
          // tree below does not affect it.
          if (auto mapped = source.map(old_bundle / path); !mapped) return mapped;
          // The file must leave the carried list, or `copy_carried` would later fail on the
          // patched file that already exists.
          if (carried_file)
            carried.files.erase(waiting);
          else if (::unlink(at->c_str()) != 0)
            return errno_failure("replace " + path);
        } else if (exists) {
          return corrupt("file over an entry: " + path);
        }
        UniqueFd out(
            ::open(at->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return errno_failure("create " + path);
        if (auto done = inflate(in, length, out.get(), d.get(), op == 'p' ? &source : nullptr);
            !done)
          return done;
        if (::fchmod(out.get(), mode) != 0) return errno_failure("chmod " + path);
        if (int e = out.close(); e != 0) return fs_error(e, "close " + path);
        break;
      }
      case 'm':
        // A carried file is not on disk yet, so its noted mode changes and the copy applies it. A
        // folder's mode also waits for the end, and only a file written by an earlier record is
        // changed right away. A link is refused, as chmod would follow it.
        if (carried_file) {
          waiting->second = mode;
        } else if (exists && S_ISDIR(st.st_mode)) {
          folders[path] = mode;
        } else if (!exists || !S_ISREG(st.st_mode) || ::chmod(at->c_str(), mode) != 0) {
          return corrupt("mode of a missing file: " + path);
        }
        break;
      default:
        return corrupt("unknown record");
    }
  }
}

}  // namespace

Expected<std::vector<TreeEntry>, UpdateFailure> list_tree(const fs::path& bundle) {
  std::vector<TreeEntry> entries;
  std::error_code ec;
  // Links to folders are listed but not entered, the iterator's default. An error ends the loop
  // and is reported after it, so a partial list is never returned.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return errno_failure("stat");
    TreeEntry e;
    e.path = it->path().lexically_relative(bundle).generic_string();
    if (left_out(e.path)) continue;
    if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
      // Keeps the setuid, setgid and sticky bits, so setting one on an installed entry changes the
      // tree hash.
      e.mode = st.st_mode & 07777;
    } else if (S_ISREG(st.st_mode)) {
      e.kind = 'f';
      e.mode = st.st_mode & 07777;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.target = fs::read_symlink(it->path(), ec).string();
      if (ec) break;
    } else {
      return corrupt("device, FIFO or socket in the bundle: " + e.path);
    }
    entries.push_back(std::move(e));
  }
  if (ec) return fs_error(ec.value(), "walk " + bundle.string());
  // Directory order is unspecified. Sorting gives equal trees equal hashes, and puts parents
  // before children for `lay_out_tree`.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return entries;
}

// Covers paths, kinds, modes, contents and link targets below `bundle`. The root only has to be a
// real folder; its own mode and name are not hashed.
Expected<TreeHash, UpdateFailure> tree_hash(const fs::path& bundle) {
  struct stat root {};
  if (::lstat(bundle.c_str(), &root) != 0) return errno_failure("stat " + bundle.string());
  if (!S_ISDIR(root.st_mode)) return corrupt("not a folder: " + bundle.string());
  if (sodium_init() < 0) return corrupt("libsodium");
  auto entries = list_tree(bundle);
  if (!entries) return Unexpected<UpdateFailure>(entries.error());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  const std::string_view tag = "quillory tree 1\n";
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(tag.data()), tag.size());
  for (const auto& e : *entries) {
    // kind, path, NUL, mode, then the content's hash or the target and a NUL: unambiguous,
    // since neither a path nor a target holds a NUL.
    std::string record(1, e.kind);
    // A file "a" with mode 0644 gives 39 bytes: 'f', 'a', a NUL, four mode bytes and the 32-byte
    // content hash.
    record += e.path;
    record.push_back('\0');
    put_u32(record, e.mode);
    if (e.kind == 'f') {
      auto content = hash_file(bundle / e.path);
      if (!content) return Unexpected<UpdateFailure>(content.error());
      record.append(reinterpret_cast<const char*>(content->data()), content->size());
    } else if (e.kind == 'l') {
      record += e.target;
      record.push_back('\0');
    }
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(record.data()),
                              record.size());
  }
  TreeHash out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

Expected<void, UpdateFailure> build_from_delta(const fs::path& delta, const fs::path& old_bundle,
                                               const fs::path& dest,
                                               const TreeHash& expected_after) {
  const UniqueFd fd(::open(delta.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_failure("open delta");
  Reader in(fd.get());
  std::string magic(kDeltaMagic.size(), '\0'), from, to;
  TreeHash before{}, after{};
  if (!in.read(magic.data(), magic.size()) || magic != kDeltaMagic) return corrupt("not a delta");
  if (!in.text<std::uint16_t>(from) || !in.text<std::uint16_t>(to) ||
      !in.read(before.data(), before.size()) || !in.read(after.data(), after.size()))
    return corrupt("truncated header");
  // Ties the delta's own claim to the hash the caller passed in, and costs nothing compared with
  // hashing the installed tree, so it goes first.
  if (after != expected_after) return corrupt("makes another tree than signed");
  auto installed = tree_hash(old_bundle);
  if (!installed) return Unexpected<UpdateFailure>(installed.error());
  // Patches only make sense against the exact files they were made from, so one changed byte or
  // mode in the installed bundle stops the build before `dest` is created.
  if (*installed != before) return corrupt("the installed bundle is not the delta's base");

  Carried carried;
  if (auto laid = lay_out_tree(old_bundle, dest, carried); !laid) return laid;
  if (auto applied = apply_records(in, old_bundle, dest, carried); !applied) return applied;
  if (auto copied = copy_carried(old_bundle, dest, carried); !copied) return copied;
  // Deepest first; the owner keeps full access, as an unpacked bundle's folders do.
  const auto& folders = carried.folders;
  // Reverse path order reaches "a/b" before "a". Adding 0700 turns a noted 0555 into 0755, so the
  // hash in the header must have been made with the owner bits already set.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (::chmod((dest / it->first).c_str(), (it->second & 0777) | 0700) != 0)
      return errno_failure("chmod " + it->first);
  if (::chmod(dest.c_str(), 0755) != 0) return errno_failure("chmod new bundle");
  // Reads the finished tree back from disk, so a wrong patch, a missed copy or a wrong mode shows
  // up here, whatever the records claimed.
  auto built = tree_hash(dest);
  if (!built) return Unexpected<UpdateFailure>(built.error());
  if (*built != after) return corrupt("the built bundle is not the signed one");
  return {};
}

}  // namespace quillory::updates
