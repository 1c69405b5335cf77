// The maker's side of delta packages (built into the delta tool only, never into the app).
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "lib/updates/delta.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// zstd's smallest window (ZSTD_WINDOWLOG_MIN, which it declares for static linking only).
constexpr int kWindowLogMin = 10;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// An empty file gives an empty string, while one that can't be opened gives nullopt, so make_delta
// can tell the two apart.
std::optional<std::string> slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// Writes the lowest byte first, the mirror of Reader::number. Widening to 64 bits lets one shift
// serve every width: 420 (mode 0644) as a u32 becomes a4 01 00 00.
template <class T>
void put(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}

// Length has to be the width the client reads for that field: u16 for versions, u32 for paths and
// targets.
template <class Length>
void put_text(std::string& out, std::string_view s) {
  put(out, static_cast<Length>(s.size()));
  out += s;
}

// One zstd frame of `content`; with a prefix, the old file's bytes are its history, in a window
// that reaches back over all of them.
Expected<std::string, UpdateFailure> compress(ZSTD_CCtx* c, const std::string& content,
                                              const std::string* prefix, int level) {
  // The context is shared by all the files, so the last one's prefix and settings are cleared
  // first.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  if (prefix && !prefix->empty()) {
    // bit_width gives the power of two above the sum: 3000000 + 1000000 = 4000000 gives 22, and
    // 2^22 = 4194304 spans both files. A sum of 500 gives 9 and is raised to 10. The upper limit
    // is the one inflate accepts.
    const int window = std::clamp(static_cast<int>(std::bit_width(prefix->size() + content.size())),
                                  kWindowLogMin, kDeltaWindowLogMax);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window);
    // zstd refers to these bytes without copying them, so `prefix` must stay unchanged until
    // ZSTD_compress2 returns.
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(c, prefix->data(), prefix->size())))
      return fail_update(FailureKind::other, "refPrefix");
  }
  // The bound is zstd's worst case for this input size, so one pass is enough and the string is
  // then cut to the real length.
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return fail_update(FailureKind::other, ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace

Expected<DeltaMade, UpdateFailure> make_delta(const fs::path& old_tree, const fs::path& new_tree,
                                              std::string_view from_version,
                                              std::string_view to_version, const fs::path& out,
                                              int level) {
  DeltaMade made;
  auto before = tree_hash(old_tree);
  if (!before) return Unexpected<UpdateFailure>(before.error());
  auto after = tree_hash(new_tree);
  if (!after) return Unexpected<UpdateFailure>(after.error());
  made.before = *before;
  made.after = *after;
  auto old_list = list_tree(old_tree);
  if (!old_list) return Unexpected<UpdateFailure>(old_list.error());
  auto new_list = list_tree(new_tree);
  if (!new_list) return Unexpected<UpdateFailure>(new_list.error());
  // The maps point into the two lists, which must outlive them and not change. Their order is by
  // path, the same as list_tree's.
  std::map<std::string, const TreeEntry*> olds, news;
  for (const auto& e : *old_list) olds[e.path] = &e;
  for (const auto& e : *new_list) news[e.path] = &e;
  // A changed kind or link target can't be patched, so the old entry is removed and a new one
  // added. A change of content or mode alone doesn't count.
  auto replaced = [&](const TreeEntry& o, const TreeEntry* n) {
    return !n || n->kind != o.kind || (o.kind == 'l' && o.target != n->target);
  };

  // The whole delta is collected in memory, in the order build_from_delta reads it.
  std::string delta(kDeltaMagic);
  put_text<std::uint16_t>(delta, from_version);
  put_text<std::uint16_t>(delta, to_version);
  delta.append(reinterpret_cast<const char*>(made.before.data()), made.before.size());
  delta.append(reinterpret_cast<const char*>(made.after.data()), made.after.size());
  auto record = [&](char op, const std::string& path) {
    delta.push_back(op);
    put_text<std::uint32_t>(delta, path);
  };
  // Removals deepest first, so a folder is empty when its turn comes.
  for (auto it = olds.rbegin(); it != olds.rend(); ++it) {
    auto n = news.find(it->first);
    if (replaced(*it->second, n == news.end() ? nullptr : n->second)) record('r', it->first);
  }
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> c(ZSTD_createCCtx());
  if (!c) return fail_update(FailureKind::other, "no compression context");
  // Ascending order puts a folder's 'd' before its entries. All removals are written by now, so an
  // entry that changed kind finds its path free.
  for (const auto& [path, n] : news) {
    auto o = olds.find(path);
    // Null means the path is new or was just removed and needs an add; otherwise the entry is
    // still in the client's copy.
    const TreeEntry* old = o == olds.end() || replaced(*o->second, n) ? nullptr : o->second;
    if (n->kind == 'd') {
      if (!old) {
        record('d', path);
        put<std::uint32_t>(delta, n->mode);
      } else if (old->mode != n->mode) {
        record('m', path);
        put<std::uint32_t>(delta, n->mode);
      }
    } else if (n->kind == 'l') {
      if (!old) {
        record('l', path);
        put_text<std::uint32_t>(delta, n->target);
      }
    } else {
      auto content = slurp(new_tree / path);
      if (!content) return fail_update(FailureKind::file_system, "read " + path);
      std::optional<std::string> previous;
      if (old) {
        previous = slurp(old_tree / path);
        if (!previous) return fail_update(FailureKind::file_system, "read " + path);
      }
      // Equal bytes need no payload. A changed mode gets an 'm'; with no change at all there is no
      // record, and the client's copy of the old file stands.
      if (previous && *previous == *content) {
        if (old->mode != n->mode) {
          record('m', path);
          put<std::uint32_t>(delta, n->mode);
        }
        continue;
      }
      // A changed file is a patch even when the old one is empty (then without a prefix): an
      // add may not replace an entry.
      auto frame = compress(c.get(), *content, previous ? &*previous : nullptr, level);
      if (!frame) return Unexpected<UpdateFailure>(frame.error());
      record(previous ? 'p' : 'f', path);
      put<std::uint32_t>(delta, n->mode);
      // The compressed size, not the content's: inflate uses it to stop where the next record
      // starts.
      put<std::uint64_t>(delta, frame->size());
      delta += *frame;
    }
  }
  record('e', "");

  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(delta.data(), static_cast<std::streamsize>(delta.size()));
  // Flushing before the check brings out write errors that would otherwise wait in the stream's
  // buffer.
  if (!file.flush()) return fail_update(FailureKind::file_system, "write " + out.string());
  made.size = delta.size();
  return made;
}

}  // namespace quillory::updates
