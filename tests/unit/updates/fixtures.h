// Test-time fixtures of the updater: minisign key pairs, gzip tar packages (hostile ones too),
// a test CA with a loopback certificate, and a loopback HTTPS server (node) that trusts nothing
// but what the test hands it.
#pragma once

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quillory::updates::fixtures {

namespace fs = std::filesystem;
using quillory::testing::read_text;
using quillory::testing::TempDir;
using quillory::testing::write_text;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line made of quoted fixture paths; throws when it fails.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made with the minisign tool.
class KeyPair {
 public:
  KeyPair() {
    run("minisign -G -W -p " + quote((dir_ / "key.pub").string()) + " -s " +
        quote((dir_ / "key.sec").string()));
  }
  // As the build setting holds it: the Base64 text of the public-key file.
  std::string pubkey() const { return base64(*read_text(dir_ / "key.pub")); }
  // As a manifest carries it: the Base64 text of the signature file.
  std::string sign(const fs::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    const fs::path sig = dir_ / "out.minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
        quote((dir_ / "key.sec").string()) + " -m " + quote(file.string()) + " -x " +
        quote(sig.string()) + " -t " + quote(trusted_comment));
    return base64(*read_text(sig));
  }
  fs::path pub_file() const { return dir_ / "key.pub"; }

 private:
  TempDir dir_;
};

enum class EntryKind { file, folder, symlink, hardlink, fifo, device };

// One tar entry of a package under test.
struct Entry {
  using Kind = EntryKind;
  Entry(std::string p, Kind k = Kind::file, std::string c = {}, unsigned m = 0644)
      : path(std::move(p)), kind(k), content(std::move(c)), mode(m) {}
  std::string path;
  Kind kind;
  std::string content;  // file data, or the link target
  unsigned mode;
};

inline void write_package(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case Entry::Kind::device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::Kind::file && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A well-formed bundle package of the given version.
inline std::vector<Entry> bundle_entries(const std::string& version, bool with_env = false) {
  std::vector<Entry> e = {
      {"Quillory/", Entry::Kind::folder, "", 0755},
      {"Quillory/quillory", Entry::Kind::file, "#!/bin/sh\necho " + version + "\n", 0755},
      {"Quillory/.quillory-bundle", Entry::Kind::file, "", 0644},
      {"Quillory/resources/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/workbench/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/workbench/server.js", Entry::Kind::file, "// " + version + "\n"},
      {"Quillory/resources/version.txt", Entry::Kind::file, version},
      {"Quillory/lib", Entry::Kind::symlink, "resources"},
  };
  if (with_env) e.push_back({"Quillory/resources/workbench/.env", Entry::Kind::file, "NEW=1\n"});
  return e;
}

// An installed bundle folder `Quillory` in `parent`, of the given version.
inline fs::path make_bundle(const fs::path& parent, const std::string& version) {
  const fs::path bundle = parent / "Quillory";
  write_text(bundle / "quillory", "#!/bin/sh\necho " + version + "\n");
  write_text(bundle / ".quillory-bundle", "");
  write_text(bundle / "resources/version.txt", version);
  write_text(bundle / "resources/workbench/server.js", "// " + version + "\n");
  return bundle;
}

// The build's updater module in `bundle`'s lib/, as an installed bundle has it.
inline void add_updater_module(const fs::path& bundle,
                               const fs::path& module = fs::path(QUILLORY_BINARY_DIR) /
                                                        "lib/quillory-updater.so") {
  fs::create_directories(bundle / "lib");
  fs::copy_file(module, bundle / "lib/quillory-updater.so", fs::copy_options::overwrite_existing);
}

// Runs `body` in a child process and returns its exit status. The elevated helper is a process
// of its own; a module it loads must not stay loaded in the test program, and a helper that
// would wait for ever is ended after 20 s (status 128 + SIGALRM).
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A test CA and a certificate for 127.0.0.1 signed by it, made with openssl.
struct TestCa {
  TempDir dir;
  fs::path ca_cert() const { return dir / "ca.pem"; }
  fs::path server_cert() const { return dir / "server.pem"; }
  fs::path server_key() const { return dir / "server.key"; }
  TestCa() {
    const auto p = [&](const char* name) { return quote((dir / name).string()); };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=quillory-test-ca -keyout " +
        p("ca.key") + " -out " + p("ca.pem"));
    write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout " +
        p("server.key") + " -out " + p("server.csr"));
    run("openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
        p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
        p("server.pem"));
  }
};

// The loopback HTTPS server of https_server.mjs, serving `root`. Paths:
//   /status/<code>        an empty answer with that status
//   /hang                 never answers
//   /redirect?to=URL      a 302 to URL
//   /endless              zeros without a length header, never ending
//   /delay/<ms>/<file>    the file after a pause
//   /slow/<file>          the file with its length, one byte each 100 ms
//   /stall/<file>?every=N[&noranges] at most N bytes per answer, then silence; takes ranges
//   /drip/<file>[?nolength] the file one byte per write, with or without a length header
//   /<file>               the file; /__requests lists the requests seen (path, headers)
class HttpsServer {
 public:
  HttpsServer(const TestCa& ca, fs::path root) : root_(std::move(root)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Nothing else of the test's: a death test's report pipe held by a server that outlived a
    // child which died early would keep its parent waiting for ever.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string script =
        std::string(QUILLORY_SOURCE_DIR) + "/tests/unit/updates/https_server.mjs";
    std::vector<std::string> args = {"node", script, ca.server_cert().string(),
                                     ca.server_key().string(), root_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn node");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  ~HttpsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A loopback CA and a signing key pair made once per test suite (both are slow to make).
class CaKeysSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    keys_ = new KeyPair();
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete keys_;
    ca_ = nullptr;
    keys_ = nullptr;
  }
  static inline TestCa* ca_ = nullptr;
  static inline KeyPair* keys_ = nullptr;
};

}  // namespace quillory::updates::fixtures
