// The executable's side of the updater module: each call loads the module once (from the
// running executable's folder, never through a search path) and forwards to it.
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "lib/updates/io_module.h"

namespace quillory::updates {
namespace {

// Outcome of one load attempt: either `io` is set and `error` is empty, or `io` is null and
// `error` holds the text that callers put in their own failure.
struct Loaded {
  const UpdaterIo* io = nullptr;
  std::string error;
};

Loaded load_module(const std::string& path) {
  // RTLD_NOW resolves the module's undefined symbols here, so one that cannot be resolved fails
  // the load and not a later step of an update. RTLD_LOCAL keeps its symbols from serving
  // libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, and a std::string must not be built from a null pointer, hence the
    // fallback text.
    const char* why = ::dlerror();
    return {nullptr, why ? why : "cannot load " + path};
  }
  // A library without the entry symbol gives null; the entry is then not called, and the file is
  // refused just like one with the wrong version.
  auto entry = reinterpret_cast<UpdaterIoEntry>(::dlsym(handle, kUpdaterModuleEntry));
  const UpdaterIo* io = entry ? entry() : nullptr;
  // `version` is the table's first member, so it can be read before relying on the layout of the
  // rest.
  if (!io || io->version != kUpdaterModuleVersion) {
    ::dlclose(handle);
    return {nullptr, path + " is not this build's updater module"};
  }
  return {io, {}};  // stays loaded: its threads and shared requests live until exit
}

// The static is initialised by the first caller while concurrent ones wait. Its result is kept for
// the life of the process, a failure included, so a failed load is not tried again.
const Loaded& loaded() {
  static const Loaded module = [] {
    std::error_code ec;
    // The link gives the executable's own path whatever the working directory: /opt/q/quillory
    // leads to /opt/q/lib/quillory-updater.so.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Loaded{nullptr, "executable path: " + ec.message()};
    return load_module((exe.parent_path() / kUpdaterModulePath).string());
  }();
  return module;
}

// Set once by load_updater_module_fd; then the only module used.
std::atomic<const UpdaterIo*> chosen{nullptr};

// While `chosen` is set, the module beside the executable is not even opened from here. Once this
// has returned a table it does not go back to null, so the forwarders below may test it and then
// call it again.
const UpdaterIo* io() {
  if (const UpdaterIo* module = chosen.load()) return module;
  return loaded().io;
}

// Meant for use after io() has returned null: by then loaded() has run and its error is filled in.
// `kind` lets each forwarder fail in the category its callers expect.
Unexpected<UpdateFailure> missing(FailureKind kind = FailureKind::other) {
  return fail_update(kind, "updater module: " + loaded().error);
}

}  // namespace

// `fd` only has to stay open during the call, as the loader opens the file anew. A refused module
// leaves `chosen` as it was.
Expected<void, std::string> load_updater_module_fd(int fd) {
  // The descriptor's own file: the loader opens the link in /proc, never a path in a folder.
  Loaded module = load_module("/proc/self/fd/" + std::to_string(fd));
  if (!module.io) return Unexpected<std::string>(std::move(module.error));
  chosen.store(module.io);
  return {};
}

Expected<HttpAnswer, UpdateFailure> fetch_manifest(const std::string& url,
                                                   const HttpSettings& settings,
                                                   std::stop_token stop) {
  if (!io()) return missing();
  return io()->fetch_manifest(url, settings, std::move(stop));
}

Expected<void, UpdateFailure> download_package(const std::string& url,
                                               const std::filesystem::path& file,
                                               const HttpSettings& settings, const ChunkFn& chunk,
                                               std::stop_token stop, const BlockFn& blocks) {
  if (!io()) return missing();
  return io()->download_package(url, file, settings, chunk, std::move(stop), blocks);
}

// Without the module nothing can be checked, so this and the verify functions returning an
// UpdateFailure report a signature failure, not `other`.
Expected<PublicKey, UpdateFailure> parse_public_key(std::string_view text) {
  if (!io()) return missing(FailureKind::signature);
  return io()->parse_public_key(text);
}

Expected<Signature, UpdateFailure> parse_signature(std::string_view base64_text) {
  if (!io()) return missing(FailureKind::signature);
  return io()->parse_signature(base64_text);
}

// The return type has no room for a reason, so nullopt can also mean that the module did not load.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment) {
  if (!io()) return std::nullopt;
  return io()->trusted_comment_version(trusted_comment);
}

// Status takes a plain message here, without a failure kind, so missing() does not fit.
Status verify_bytes(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t> data) {
  if (!io()) return fail("updater module: " + loaded().error);
  return io()->verify_bytes(key, sig, data);
}

Expected<void, UpdateFailure> verify_package(const PublicKey& key, const Signature& sig,
                                             std::span<const std::uint8_t> data,
                                             const SemVer& expected) {
  if (!io()) return missing(FailureKind::signature);
  return io()->verify_package(key, sig, data, expected);
}

Expected<void, UpdateFailure> verify_package_fd(const PublicKey& key, const Signature& sig, int fd,
                                                const SemVer& expected) {
  if (!io()) return missing(FailureKind::signature);
  return io()->verify_package_fd(key, sig, fd, expected);
}

Expected<void, UpdateFailure> verify_prehashed_digest(const PublicKey& key, const Signature& sig,
                                                      std::span<const std::uint8_t, 64> digest,
                                                      const SemVer& expected) {
  if (!io()) return missing(FailureKind::signature);
  return io()->verify_prehashed_digest(key, sig, digest, expected);
}

Expected<void, UpdateFailure> verify_package_file(const PublicKey& key, const Signature& sig,
                                                  const std::filesystem::path& file,
                                                  const SemVer& expected) {
  if (!io()) return missing(FailureKind::signature);
  return io()->verify_package_file(key, sig, file, expected);
}

// The hasher's state is the module's own hasher; without the module it hashes nothing and the
// check that follows fails.
struct PackageHasher::State {
  // Made by the module's hasher_new; this side only hands it back to the table's hasher functions.
  // Null when the module did not load.
  void* hasher = nullptr;
};

PackageHasher::PackageHasher() : state_(std::make_unique<State>()) {
  if (io()) state_->hasher = io()->hasher_new();
}

// The module allocated the hasher, so the module must delete it. It has to go back to the module
// that made it, which is why load_updater_module_fd belongs before the first hasher.
PackageHasher::~PackageHasher() {
  if (state_->hasher) io()->hasher_free(state_->hasher);
}

void PackageHasher::update(std::span<const std::uint8_t> block) {
  if (state_->hasher) io()->hasher_update(state_->hasher, block);
}

// Without a hasher the result is a mere filler; verify_prehashed_digest refuses by itself when
// there is no module, before any digest is looked at.
std::array<std::uint8_t, 64> PackageHasher::finish() {
  return state_->hasher ? io()->hasher_finish(state_->hasher) : std::array<std::uint8_t, 64>{};
}

Expected<std::vector<std::string>, std::string> bundle_relative_path(std::string_view entry_path,
                                                                     std::string& top) {
  if (!io()) return Unexpected<std::string>("updater module: " + loaded().error);
  return io()->bundle_relative_path(entry_path, top);
}

// Without the module the answer is the refusing one: no link counts as staying inside.
bool link_stays_inside(const std::vector<std::string>& location, std::string_view target) {
  return io() && io()->link_stays_inside(location, target);
}

Expected<void, UpdateFailure> unpack_bundle(const std::filesystem::path& package,
                                            const std::filesystem::path& dest) {
  if (!io()) return missing(FailureKind::not_installed);
  return io()->unpack_bundle(package, dest);
}

Expected<void, UpdateFailure> unpack_bundle_fd(int package_fd, const std::filesystem::path& dest) {
  if (!io()) return missing(FailureKind::not_installed);
  return io()->unpack_bundle_fd(package_fd, dest);
}

Expected<TreeHash, UpdateFailure> tree_hash(const std::filesystem::path& bundle) {
  if (!io()) return missing();
  return io()->tree_hash(bundle);
}

Expected<void, UpdateFailure> build_from_delta(const std::filesystem::path& delta,
                                               const std::filesystem::path& old_bundle,
                                               const std::filesystem::path& dest,
                                               const TreeHash& expected_after) {
  if (!io()) return missing();
  return io()->build_from_delta(delta, old_bundle, dest, expected_after);
}

}  // namespace quillory::updates
