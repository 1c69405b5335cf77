// A process killed at random moments while it saves leaves the old or the new file behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fixture.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/file_io.h"

namespace quillory::settings {
namespace {

constexpr int kTrials = 200;

// Large enough that one save takes several write calls.
const std::string kPadding(256 * 1024, 'p');

struct Subject {
  const char* name;  // test name
  const char* file_name;
  // Saves record number `n`.
  std::function<bool(const std::filesystem::path&, long)> save;
  // The record number the file's bytes hold, or nullopt when they hold no whole record.
  std::function<std::optional<long>(const std::string&)> read;
};

const Subject kSubjects[] = {
    {"DesktopJson", "desktop.json",
     [](const std::filesystem::path& path, long n) {
       DesktopConfig config;
       config.active_provider = std::to_string(n);
       config.providers["custom"] = {kPadding, std::to_string(n)};
       return bool(save_desktop_config(path, config));
     },
     [](const std::string& text) -> std::optional<long> {
       auto config = parse_desktop_config(text);
       if (!config || config->providers.size() != 1) return std::nullopt;
       const auto& entry = config->providers.begin()->second;
       if (entry.model != kPadding || entry.base_url != config->active_provider)
         return std::nullopt;
       return std::stol(config->active_provider);
     }},
    {"SecretsJson", "secrets.json",
     [](const std::filesystem::path& path, long n) {
       return bool(write_secrets_file(path, {{"n", std::to_string(n)}, {"pad", kPadding}}));
     },
     [](const std::string& text) -> std::optional<long> {
       auto members = parse_secrets_file(text);
       if (!members || members->size() != 2 || members->at("pad") != kPadding) return std::nullopt;
       return std::stol(members->at("n").get<std::string>());
     }},
};

void PrintTo(const Subject& subject, std::ostream* out) {
  *out << subject.file_name;
}

class CrashSafetyTest : public ::testing::TestWithParam<Subject> {
 protected:
  quillory::testing::TempDir temp;
};

TEST_P(CrashSafetyTest, KilledSaverLeavesOldOrNewRecord) {
  const Subject& subject = GetParam();
  const auto path = temp.path() / subject.file_name;
  ASSERT_TRUE(subject.save(path, 0));
  long last = 0;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);

  for (int trial = 0; trial < kTrials; ++trial) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves the records after the last one seen, one after another, until killed; says so
      // once the first is on disk.
      ::close(ready[0]);
      for (long n = last + 1;; ++n) {
        if (!subject.save(path, n)) ::_exit(1);
        if (n == last + 1 && (::write(ready[1], "x", 1) != 1 || ::close(ready[1]) != 0)) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char byte;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started && WIFSIGNALED(status)) << "the saver failed";

    auto text = read_text(path);
    ASSERT_TRUE(text) << "trial " << trial;
    auto n = subject.read(*text);
    ASSERT_TRUE(n) << "trial " << trial << ": the file holds no whole record";
    ASSERT_GT(*n, last) << "trial " << trial << ": a saved record was lost";
    last = *n;
    if (std::string(subject.file_name) == "secrets.json") {
      struct stat info;
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      ASSERT_EQ(info.st_mode & 0777, 0600u);
    }
  }
  RecordProperty("trials", kTrials);

  // The next save clears the temporary files the killed savers left behind.
  ASSERT_TRUE(subject.save(path, last + 1));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, CrashSafetyTest, ::testing::ValuesIn(kSubjects),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quillory::settings
