// The updater's pure rules, as tables.
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/updates/commands.h"
#include "lib/updates/failure.h"
#include "lib/updates/manifest.h"
#include "lib/updates/manifest_url.h"
#include "lib/updates/progress.h"
#include "lib/updates/unpack.h"

namespace quillory::updates {
namespace {

// Feeds the updater's pure functions tables of inputs and expected results: error sentences,
// manifest URLs and bodies, dates, placeholders, replies, progress throttling and unpack paths. A
// table test loops over its rows and prints the row's own input on a mismatch, so the broken row
// can be found. In tables with refused rows, an ASSERT on has_value comes first, because reading a
// value or an error that isn't there would be undefined. The throttle tests take one start time
// and pass in computed later ones, so they don't sleep. The expected keys and sentences are those
// of an x86_64 Linux build.
TEST(UpdaterErrorTest, EachKindHasItsSentence) {
  // EACCES and EPERM must share the permission sentence, while another errno such as ENOSPC gets
  // the general read and write one. The last two rows pin the fallback: a kind outside the enum,
  // 999, reads like `other`, and the detail text passed beside the kind doesn't reach the user.
  struct Case {
    UpdateFailure failure;
    const char* sentence;
  } cases[] = {
      {failure(FailureKind::no_endpoint), "尚未配置更新地址。"},
      {fs_failure(EACCES),
       "没有足够权限替换当前应用，请将应用移动到当前用户可写入的文件夹或授权后再试。"},
      {fs_failure(EPERM),
       "没有足够权限替换当前应用，请将应用移动到当前用户可写入的文件夹或授权后再试。"},
      {fs_failure(ENOSPC), "更新文件读写失败，请稍后重试。"},
      {failure(FailureKind::no_usable_answer), "未找到可用的更新清单，请稍后重试。"},
      {failure(FailureKind::not_installed),
       "当前为开发模式或未通过正式安装包运行，无法直接检查或覆盖安装更新。"},
      {failure(FailureKind::timeout), "连接更新服务器超时，请检查网络后重试。"},
      {failure(FailureKind::connect), "无法连接更新服务器，请检查网络连接后重试。"},
      {failure(FailureKind::http), "获取更新信息失败，请检查网络后重试。"},
      {failure(FailureKind::no_platform), "更新清单中没有适配当前 Linux 架构的安装包。"},
      {failure(FailureKind::download_status), "下载更新包失败，请检查网络后重试。"},
      {failure(FailureKind::signature), "更新包签名校验失败，已取消安装。"},
      {failure(FailureKind::cross_volume),
       "当前应用所在磁盘无法原地更新，请将应用移动到当前用户可写入的文件夹后再试。"},
      {failure(FailureKind::restore_failed),
       "更新安装中断且未能自动恢复原应用，请重新下载安装包替换。"},
      {failure(FailureKind::auth_refused), "未获得管理员授权，已取消安装更新。"},
      {failure(FailureKind::insecure_endpoint), "更新地址必须使用 https 协议。"},
      {failure(FailureKind::untrusted_folder),
       "应用所在的文件夹可被非管理员修改，无法以管理员权限更新，请将应用移动到当前用户拥有的文件夹"
       "后再试。"},
      {failure(FailureKind::other, "pub_date is not RFC 3339"), "检查或安装更新失败，请稍后重试。"},
      {failure(static_cast<FailureKind>(999), "unknown"), "检查或安装更新失败，请稍后重试。"},
  };
  // The kind is printed as a number because several rows expect the same sentence, so the sentence
  // alone would not tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(format_updater_error(c.failure), c.sentence) << static_cast<int>(c.failure.kind);
}

TEST(UpdaterErrorTest, MacWordingKeepsTheOriginalPlaces) {
  // Passing true picks the Mac wording whatever the build platform, so a Linux run covers it too.
  // The permission and cross-volume sentences name the Applications folder here, where the Linux
  // ones speak of a folder the user can write to.
  const auto& mac = place_wording(true);
  EXPECT_EQ(mac.no_platform, "更新清单中没有适配当前 Mac 架构的安装包。");
  EXPECT_EQ(mac.permission,
            "没有足够权限替换当前应用，请将应用移动到「应用程序」文件夹或授权后再试。");
  EXPECT_EQ(mac.cross_volume,
            "当前应用所在磁盘无法原地更新，请将应用移动到「应用程序」文件夹后再试。");
}

TEST(ManifestUrlTest, ValidatesAndNormalises) {
  using Kind = ManifestUrlError::Kind;
  struct Case {
    const char* text;
    // Empty means the URL is accepted.
    std::optional<Kind> error;
    // Null in an accepted row means that only acceptance is checked, as for the address with a
    // port and a raw `{{target}}` in its path.
    const char* normalised;
  } cases[] = {
      {"https://updates.example.com/latest.json", {}, "https://updates.example.com/latest.json"},
      {"HTTPS://Updates.EXAMPLE.com/Latest.json?x=1#f",
       {},
       "https://updates.example.com/Latest.json?x=1#f"},
      {"https://127.0.0.1:8443/a/{{target}}", {}, nullptr},
      {"http://updates.example.com/latest.json", Kind::NotHttps, nullptr},
      {"ftp://updates.example.com/latest.json", Kind::NotHttps, nullptr},
      {"file:///etc/latest.json", Kind::NotHttps, nullptr},
      {"mailto:someone@example.com", Kind::NotHttps, nullptr},
      {"latest.json", Kind::Invalid, nullptr},
      {"", Kind::Invalid, nullptr},
      {"https://", Kind::Invalid, nullptr},
      {"/latest.json", Kind::Invalid, nullptr},
      {"https://exa mple.com/", Kind::Invalid, nullptr},
  };
  for (const auto& c : cases) {
    auto got = validate_https_manifest_url(c.text, kUserUrlLabel);
    // Both sides are true for an accepted row, so past this line the branch below reads the error
    // or the value that really exists.
    ASSERT_EQ(got.has_value(), !c.error) << c.text;
    if (c.error) {
      EXPECT_EQ(got.error().kind, *c.error) << c.text;
      // The label passed in must come back in the error, since the sentence shown to the user is
      // built from it.
      EXPECT_EQ(got.error().label, kUserUrlLabel);
    } else if (c.normalised) {
      EXPECT_EQ(*got, c.normalised);
    }
  }
}

TEST(ManifestUrlTest, SentencesCarryTheSourceLabel) {
  using Kind = ManifestUrlError::Kind;
  // The inner parentheses are needed: without them the preprocessor would split the braced
  // initialiser at its comma into two macro arguments. Missing takes an empty label because its
  // sentence names no source.
  EXPECT_EQ((ManifestUrlError{Kind::Missing, ""}).to_chinese(), "尚未配置更新地址。");
  EXPECT_EQ((ManifestUrlError{Kind::NotHttps, std::string(kUserUrlLabel)}).to_chinese(),
            "desktop.json 中的 updateManifestUrl 必须使用 https 地址，已拒绝不安全的更新地址。");
  EXPECT_EQ((ManifestUrlError{Kind::NotHttps, std::string(kBuiltinUrlLabel)}).to_chinese(),
            "应用内置更新地址 必须使用 https 地址，已拒绝不安全的更新地址。");
  EXPECT_EQ((ManifestUrlError{Kind::Invalid, std::string(kBuiltinUrlLabel)}).to_chinese(),
            "应用内置更新地址 不是有效的 https 地址。");
}

TEST(ManifestTest, ShapesAndTheirOutcome) {
  // The order is a preference: the bundle key is tried before the plain one. This is asserted
  // first because rows below depend on it; with the order reversed, the row offering both u1 and
  // u2 would yield u1.
  const std::vector<std::string> keys = platform_keys();
  ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-bundle", "linux-x86_64"}));
  // `name` stands in for a missing `version`, and a top-level url with its signature serves when
  // there is no `platforms`. A `platforms` of the wrong type is refused even beside a usable
  // top-level pair. Text that isn't JSON at all counts as an http failure, while JSON of the wrong
  // shape counts as `other`.
  struct Case {
    const char* body;
    std::optional<FailureKind> error;  // from parsing or choosing the entry
    // The parsed version printed back, so a leading v is gone: `v0.2.0` gives `0.2.0`.
    const char* version;
    const char* url;
  } cases[] = {
      {R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"u1","signature":"s1"}}})",
       {},
       "0.2.0",
       "u1"},
      {R"({"name":"0.3.0","platforms":{"linux-x86_64":{"url":"u1","signature":"s1"},
          "linux-x86_64-bundle":{"url":"u2","signature":"s2"}}})",
       {},
       "0.3.0",
       "u2"},
      // The first key's entry lacks a signature: the second key is used.
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-bundle":{"url":"u2"},
          "linux-x86_64":{"url":"u1","signature":"s1"}}})",
       {},
       "0.3.0",
       "u1"},
      {R"({"version":"0.2.0","url":"top","signature":"sig","extra":[1]})", {}, "0.2.0", "top"},
      {R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})",
       FailureKind::no_platform, nullptr, nullptr},
      {R"({"version":"0.2.0","platforms":{}})", FailureKind::no_platform, nullptr, nullptr},
      {R"({"version":"0.2.0","url":"top"})", FailureKind::other, nullptr, nullptr},
      {R"({"version":"0.2.0","signature":"sig"})", FailureKind::other, nullptr, nullptr},
      {R"({"notes":"x","url":"u","signature":"s"})", FailureKind::other, nullptr, nullptr},
      {R"({"version":"latest","url":"u","signature":"s"})", FailureKind::other, nullptr, nullptr},
      {R"({"version":"0.2.0","pub_date":"yesterday","url":"u","signature":"s"})",
       FailureKind::other, nullptr, nullptr},
      {R"({"version":"0.2.0","platforms":"linux","url":"u","signature":"s"})", FailureKind::other,
       nullptr, nullptr},
      {R"(["0.2.0"])", FailureKind::other, nullptr, nullptr},
      {"<html><body>hello</body></html>", FailureKind::http, nullptr, nullptr},
      {"{\"version\":", FailureKind::http, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.body);
    // A parsing failure and a failure to choose an entry end up in the same variable, so a row
    // needn't say which step refused it. The second branch names the full type because both arms
    // of the conditional must agree.
    Expected<PlatformEntry, UpdateFailure> entry =
        manifest ? select_entry(*manifest, keys)
                 : Expected<PlatformEntry, UpdateFailure>(Unexpected(manifest.error()));
    ASSERT_EQ(entry.has_value(), !c.error) << c.body;
    if (c.error) {
      EXPECT_EQ(entry.error().kind, *c.error) << c.body;
      // Refused rows hold null for version and url, which must not reach the comparisons below.
      continue;
    }
    // An entry exists only if the manifest parsed, so reading the manifest here is valid.
    EXPECT_EQ(to_string(manifest->version), c.version);
    EXPECT_EQ(entry->url, c.url);
  }
}

TEST(ManifestTest, NotesAndDate) {
  auto m = parse_manifest(
      R"({"version":"0.2.0","notes":"修复","pub_date":"2024-05-20T08:00:00+08:00","url":"u","signature":"s"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes, "修复");
  ASSERT_TRUE(m->pub_date);
  // The hour loses its leading zero, the fraction keeps at least one digit and the offset gains
  // seconds. The time stays in the offset it was written in and isn't converted to UTC.
  EXPECT_EQ(format_pub_date(*m->pub_date), "2024-05-20 8:00:00.0 +08:00:00");
  // Notes and date are optional: leaving them out gives empty members, not a failed parse.
  auto bare = parse_manifest(R"({"version":"0.2.0","url":"u","signature":"s"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(DateTest, Rfc3339ToPubDate) {
  // Accepted forms include lower-case t and z, a space between date and time, and second 60.
  // Trailing zeros of the fraction go, down to one digit: `.250000` becomes `.25` and `.000`
  // becomes `.0`. Refused are days that don't exist (29 February 2023), hour 24, a missing offset
  // or one without its colon, a point with no digits after it, and a trailing space.
  struct Case {
    const char* text;
    const char* pub_date;  // null: refused
  } cases[] = {
      {"2024-05-20T08:00:00+08:00", "2024-05-20 8:00:00.0 +08:00:00"},
      {"2024-05-20T12:30:15.25Z", "2024-05-20 12:30:15.25 +00:00:00"},
      {"2024-05-20t12:30:15.250000z", "2024-05-20 12:30:15.25 +00:00:00"},
      {"2024-05-20 00:05:09.000-05:30", "2024-05-20 0:05:09.0 -05:30:00"},
      {"2024-02-29T23:59:60Z", "2024-02-29 23:59:60.0 +00:00:00"},
      {"2023-02-29T10:00:00Z", nullptr},
      {"2024-13-01T10:00:00Z", nullptr},
      {"2024-05-20T24:00:00Z", nullptr},
      {"2024-05-20T10:00:00", nullptr},
      {"2024-05-20", nullptr},
      {"2024-05-20T10:00:00.Z", nullptr},
      {"2024-05-20T10:00:00+0800", nullptr},
      {"2024-05-20T10:00:00+08:00 ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_rfc3339(c.text);
    // A null expectation means refusal, so the comparison below runs only when both sides have
    // text.
    ASSERT_EQ(d.has_value(), c.pub_date != nullptr) << c.text;
    if (d) {
      EXPECT_EQ(format_pub_date(*d), c.pub_date) << c.text;
    }
  }
}

TEST(PlaceholderTest, PlainAndPercentEncoded) {
  // The version carries build metadata so that its plus sign is tested: it must be encoded as %2B,
  // because a bare plus in a query is commonly read as a space.
  const Placeholders values = build_placeholders(*parse_semver("0.1.0+build.7"));
  EXPECT_EQ(values.current_version, "0.1.0%2Bbuild.7");
  EXPECT_EQ(values.target, "linux");
  EXPECT_EQ(values.arch, "x86_64");
  EXPECT_EQ(values.bundle_type, "bundle");
  // Braces are recognised raw and percent-encoded, with hex digits in either case. An unknown
  // placeholder stays as written instead of becoming empty or failing.
  struct Case {
    const char* url;
    const char* filled;
  } cases[] = {
      {"https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}",
       "https://h/linux/x86_64/0.1.0%2Bbuild.7?k=bundle"},
      {"https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/latest.json",
       "https://h/linux-x86_64/latest.json"},
      {"https://h/{{unknown}}/latest.json", "https://h/{{unknown}}/latest.json"},
      {"https://h/latest.json", "https://h/latest.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.url, values), c.filled) << c.url;
}

TEST(ReplyTest, MembersInOrder) {
  // The whole dumped text is compared, so a change in member order fails as well as a changed
  // value. Empty optionals must appear as null, not be left out.
  UpdateCheckOut silent{"silent", "0.1.0", {}, {}, {}};
  EXPECT_EQ(
      to_json(silent).dump(),
      R"({"status":"silent","currentVersion":"0.1.0","version":null,"notes":null,"pubDate":null})");
  UpdateProgressPayload error{"error", "0.2.0", {}, {}, {}, "x"};
  EXPECT_EQ(
      to_json(error).dump(),
      R"({"phase":"error","version":"0.2.0","downloaded":null,"total":null,"percent":null,"message":"x"})");
  EXPECT_EQ(to_json(InstallUpdateOut{"0.2.0"}).dump(), R"({"version":"0.2.0"})");
  // The v in the sentence is added by the function; the argument is the bare version.
  EXPECT_EQ(up_to_date_text("0.1.0"), "当前已是最新版本（v0.1.0）。");
}

using Clock = ProgressThrottle::Clock;
using std::chrono::milliseconds;

TEST(ProgressThrottleTest, ThousandBytesOneAtATimeWithLength) {
  const auto start = Clock::now();
  // The throttle keeps the running byte count and its last report between calls, so the chunks of
  // one download must all go through one object, in order.
  ProgressThrottle throttle(start);
  std::vector<int> percents;
  // The chunks are a microsecond apart, so all 1000 arrive within 1 ms and the time rule can't
  // fire after the first. What remains is the percentage: byte 1 gives 0 %, then every tenth byte
  // gives a new value up to 100, which makes 101 reports.
  for (int i = 0; i < 1000; ++i)
    if (auto step = throttle.on_chunk(1, 1000, start + std::chrono::microseconds(i))) {
      EXPECT_EQ(step->total, 1000u);
      percents.push_back(*step->percent);
    }
  // Asserted because the loop below indexes up to 100.
  ASSERT_EQ(percents.size(), 101u);
  for (int p = 0; p <= 100; ++p) EXPECT_EQ(percents[static_cast<std::size_t>(p)], p);
}

TEST(ProgressThrottleTest, WithoutLengthAtMostOneEach120ms) {
  const auto start = Clock::now();
  ProgressThrottle throttle(start);
  std::vector<std::pair<int, std::uint64_t>> sent;  // ms, downloaded
  // A 5-byte chunk comes every 10 ms, 101 in all. Reports fall at 0, 120, 240 and so on up to 960
  // ms, which is nine.
  for (int ms = 0; ms <= 1000; ms += 10)
    if (auto step = throttle.on_chunk(5, std::nullopt, start + milliseconds(ms))) {
      // With no length there is nothing to divide by, so both total and percent stay empty.
      EXPECT_FALSE(step->total);
      EXPECT_FALSE(step->percent);
      sent.emplace_back(ms, step->downloaded);
    }
  // The first chunk always speaks (the clock starts 200 ms back), then every 120 ms.
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.front(), (std::pair<int, std::uint64_t>{0, 5}));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].first - sent[i - 1].first, 120);
    // Chunks that sent no report still count: the second report, at 120 ms, covers 13 chunks, or
    // 65 bytes.
    EXPECT_GT(sent[i].second, sent[i - 1].second);
  }
}

TEST(ProgressThrottleTest, KnownnessChangeAndZeroLength) {
  const auto t = Clock::now();
  ProgressThrottle throttle(t);
  // The steps share one throttle, so their order matters. The running count is 10, 20, 30, 35, 40,
  // 41, 42 bytes, hence 3 % at the third step and 4 % at the fifth. The sixth comes exactly 120 ms
  // after the fifth, so the limit is inclusive. The last sends after 1 ms because losing the size
  // is itself a change.
  struct Step {
    std::uint64_t length;
    std::optional<std::uint64_t> total;
    int at_ms;
    bool sends;
  } steps[] = {
      {10, std::nullopt, 0, true},   // the first chunk
      {10, 0, 1, false},             // a zero length header is no size
      {10, 1000, 2, true},           // the size became known (3 %)
      {5, 1000, 3, false},           // still 3 %
      {5, 1000, 4, true},            // 4 %
      {1, 1000, 124, true},          // still 4 %, but 120 ms passed
      {1, std::nullopt, 125, true},  // the size is no longer known
  };
  for (const auto& s : steps)
    EXPECT_EQ(throttle.on_chunk(s.length, s.total, t + milliseconds(s.at_ms)).has_value(), s.sends)
        << s.at_ms;
  // The count times 100 stops at UINT64_MAX instead of wrapping, and dividing that by the same
  // total gives 1.
  EXPECT_EQ(percent_of(UINT64_MAX, UINT64_MAX), 1);  // the product saturates, as documented
  // More bytes than the announced length are capped at 100.
  EXPECT_EQ(percent_of(150, 100), 100);
}

TEST(UnpackRulesTest, EntryPaths) {
  // The accepted result is the path below the top folder, split into parts; the top folder itself
  // gives none. A leading `./` and doubled slashes are tolerated, but a dot segment after the top
  // folder is refused, even a harmless single dot.
  struct Case {
    const char* path;
    const char* error;  // null: accepted
    std::vector<std::string> parts;
  } cases[] = {
      {"Quillory/", nullptr, {}},
      {"Quillory/resources/a.js", nullptr, {"resources", "a.js"}},
      {"./Quillory//x", nullptr, {"x"}},
      {"/Quillory/x", "absolute path", {}},
      {"Quillory/../../x", "dot segment", {}},
      {"Quillory/./x", "dot segment", {}},
      {"Other/x", "second top folder", {}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no row depends on what an earlier call did with it.
    std::string top = "Quillory";
    auto got = bundle_relative_path(c.path, top);
    ASSERT_EQ(got.has_value(), c.error == nullptr) << c.path;
    if (got) {
      EXPECT_EQ(*got, c.parts) << c.path;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
  }
}

TEST(UnpackRulesTest, LinksStayInside) {
  struct Case {
    // The link's own path, with its name as the last part. The target is resolved from the folder
    // holding the link, so `{"a", "b", "link"}` starts two levels deep.
    std::vector<std::string> at;
    const char* target;
    bool inside;
  } cases[] = {
      {{"lib"}, "resources", true},
      {{"a", "b", "link"}, "../../x", true},
      {{"a", "link"}, "../../x", false},
      {{"link"}, "..", false},
      {{"link"}, "/etc/passwd", false},
      {{"a", "link"}, "./../b/./c", true},
      {{"link"}, "", false},
  };
  // Only the names are judged; no link is made on disk. `../../x` from two levels deep ends at the
  // root and passes, but from one level deep it climbs out and fails. Going up and down again is
  // fine if it never leaves the root. Absolute and empty targets are refused.
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.at, c.target), c.inside) << c.target;
}

}  // namespace
}  // namespace quillory::updates
