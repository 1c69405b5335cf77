// The updater's package work side by side with the reference tools, on one 100 MB package:
// signature verification against `minisign -V` (reading the file again, and what is left after
// the last byte when the package was hashed while it arrived), unpacking against `tar xzf`.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "lib/updates/minisign.h"
#include "lib/updates/unpack.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory;
using namespace quillory::updates;

constexpr std::size_t kFiles = 100;
constexpr std::size_t kFileSize = 1 << 20;  // 100 files of 1 MiB: about 100 MB packed

// Single quotes keep spaces and shell characters in a path literal. The path itself must hold no
// single quote, which would end the quoting early.
std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

// True only when the shell reports exit status 0. The redirection is appended to the end of the
// text, so it covers a single command, not each part of a list.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string base64(const std::string& bytes) {
  // The encoded length counts a closing NUL, which the resize below takes off again: 3 bytes need
  // 4 characters plus the NUL, so 5 becomes 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Made once: a bundle package of incompressible files, its key pair and signature.
struct Fixture {
  fs::path dir;
  fs::path package;
  std::string pubkey, signature;
  std::uint64_t size = 0;

  Fixture() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string of its own that
    // can be changed.
    std::string pattern = (fs::temp_directory_path() / "quillory-bench.XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    package = dir / "Quillory.tar.gz";
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // Random bytes hardly shrink at any level, so the lowest one saves set-up time without
    // changing the package size much.
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, package.c_str());
    // The fixed seed gives the same file contents on each run, which keeps timings comparable.
    std::mt19937_64 random(42);
    std::string data(kFileSize, '\0');
    auto add = [&](const std::string& name, unsigned type, const std::string& body) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, type);
      archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
      // The size goes into the header, so it has to be set before the header is written; folders
      // pass an empty body and get a header alone.
      archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
      archive_write_header(a, e);
      if (!body.empty()) archive_write_data(a, body.data(), body.size());
      archive_entry_free(e);
    };
    add("Quillory/", AE_IFDIR, "");
    add("Quillory/resources/", AE_IFDIR, "");
    for (std::size_t i = 0; i < kFiles; ++i) {
      // Eight bytes are filled at a time. 1 MiB is a multiple of 8, so the last copy ends exactly
      // at the end of data.
      for (std::size_t k = 0; k < data.size(); k += 8) {
        auto v = random();
        std::memcpy(data.data() + k, &v, 8);
      }
      add("Quillory/resources/blob" + std::to_string(i), AE_IFREG, data);
    }
    // Closing writes out the archive's end and what gzip still holds. The size and the signature
    // below must come after it, or they would describe an incomplete file.
    archive_write_close(a);
    archive_write_free(a);
    size = fs::file_size(package);
    // -W makes a key without a password, so neither command stops to ask for one. The version in
    // the trusted comment is the same 0.2.0 that the verify benchmarks pass in. Without a key or
    // signature nothing can be measured, hence the abort.
    if (!run("minisign -G -W -p " + quote(dir / "key.pub") + " -s " + quote(dir / "key.sec")) ||
        !run("minisign -S -s " + quote(dir / "key.sec") + " -m " + quote(package) + " -x " +
             quote(dir / "package.minisig") + " -t 'version:0.2.0'"))
      std::abort();
    pubkey = base64(read_all(dir / "key.pub"));
    signature = base64(read_all(dir / "package.minisig"));
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  // Built by the first benchmark that asks for it and shared by the later ones; its destructor
  // removes the folder at normal exit.
  static Fixture f;
  return f;
}

// Parsing the key and the signature is inside the timed loop, so the figure covers the whole check
// from text to verdict, including the read of the package.
void BM_Verify_Quillory(benchmark::State& state) {
  auto& f = fixture();
  const auto version = *parse_semver("0.2.0");
  for (auto _ : state) {
    auto key = parse_public_key(f.pubkey);
    auto sig = parse_signature(f.signature);
    if (!key || !sig || !verify_package_file(*key, *sig, f.package, version))
      state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

// Hashed while downloading: only the last network block, the digest and the two signature
// checks remain once the last byte is in.
void BM_VerifyAfterLastByte_Quillory(benchmark::State& state) {
  auto& f = fixture();
  const auto version = *parse_semver("0.2.0");
  const std::string bytes = read_all(f.package);
  constexpr std::size_t kBlock = 16 * 1024;  // a typical receive block
  // Everything but the final block is hashed off the clock. For 100000 bytes head is 83616: five
  // full blocks and one of 1696 are fed untimed, then the last 16384 are timed. A package no
  // larger than one block gives head 0 and is timed whole.
  const std::size_t head = bytes.size() - std::min(bytes.size(), kBlock);
  auto key = parse_public_key(f.pubkey);
  auto sig = parse_signature(f.signature);
  if (!key || !sig) std::abort();
  for (auto _ : state) {
    // Each iteration needs a fresh hasher that has already taken in the head, and preparing it
    // must not count.
    state.PauseTiming();
    PackageHasher hasher;
    for (std::size_t at = 0; at < head; at += kBlock)
      hasher.update(
          {reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(kBlock, head - at)});
    state.ResumeTiming();
    hasher.update(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()) + head, bytes.size() - head});
    if (!verify_prehashed_digest(*key, *sig, hasher.finish(), version))
      state.SkipWithError("verification failed");
  }
}

// The time includes starting a shell and the tool, as run goes through std::system.
void BM_Verify_MinisignTool(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "minisign -V -q -p " + quote(f.dir / "key.pub") + " -m " +
                              quote(f.package) + " -x " + quote(f.dir / "package.minisig");
  for (auto _ : state)
    if (!run(command)) state.SkipWithError("minisign -V failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_Unpack_Quillory(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!unpack_bundle(f.package, f.dir / "out")) state.SkipWithError("unpack failed");
    state.PauseTiming();
    // The output is removed off the clock so that each iteration unpacks into a folder that does
    // not exist yet.
    fs::remove_all(f.dir / "out");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_Unpack_TarTool(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // tar -C needs its folder to exist, so it is made before the clock runs again.
    fs::create_directories(f.dir / "out");
    state.ResumeTiming();
    if (!run("tar xzf " + quote(f.package) + " -C " + quote(f.dir / "out")))
      state.SkipWithError("tar failed");
    state.PauseTiming();
    fs::remove_all(f.dir / "out");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

// Real time is what makes the rows comparable: the tools work in child processes, whose CPU time
// is not counted as this process's own.
BENCHMARK(BM_Verify_Quillory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VerifyAfterLastByte_Quillory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_Verify_MinisignTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Unpack_Quillory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Unpack_TarTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
