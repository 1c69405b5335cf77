// The pure rules of the commands: last four characters, reply formats, probe text, arguments.
#include <gtest/gtest.h>

#include <array>

#include "lib/shell/commands.h"

namespace quillory::shell {

using namespace quillory::settings;
namespace {

using nlohmann::json;

// The key is trimmed first, Unicode white space included, and only then counted. "sk-1234  \t"
// becomes "sk-1234" and gives "1234". A key that is blank after trimming gives no value rather
// than an empty string, and one shorter than four characters comes back whole. Counting goes by
// characters, not bytes: the Chinese key has seven characters of three bytes each, so cutting at
// four bytes would split one.
TEST(KeyLast4, CountsCharactersOfTheTrimmedKey) {
  struct Case {
    std::string key;
    std::optional<std::string> last4;
  } cases[] = {
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode white space only
      {"abc", "abc"},
      {"abcd", "abcd"},
      {"sk-123456", "3456"},
      {"sk-1234  \t", "1234"},
      {"  ab  ", "ab"},
      {"key-9876\u3000", "9876"},
      {"密钥一二三四五", "二三四五"},
      {"ab\U0001F600cd", "b\U0001F600cd"},
      {"wxyz\xff", "xyz\xff"},  // a stray byte counts as one character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_last4(c.key), c.last4);
  }
}

// Comparing the dumped text instead of parsed JSON also pins the order of the members. Optionals
// without a value must appear as null and not be left out.
TEST(ReplyFormat, SnapshotMembersInTheirOrder) {
  DesktopStateOut state;
  state.provider = "openai";
  state.has_api_key = true;
  state.providers = {{"apimart", {false, std::nullopt, "gpt-image-2", ""}},
                     {"openai", {true, "wxyz", "gpt-image-1", "https://a.test/v1"}}};
  state.lan = true;
  state.lan_url = "http://192.168.1.20:5173";
  state.lan_access_code = std::nullopt;
  state.data_dir = "/data/Quillory/jobs";
  state.workbench_url = workbench_url(5173);
  EXPECT_EQ(to_json(state).dump(),
            R"({"provider":"openai","hasApiKey":true,"providers":{)"
            R"("apimart":{"configured":false,"last4":null,"model":"gpt-image-2","baseUrl":""},)"
            R"("openai":{"configured":true,"last4":"wxyz","model":"gpt-image-1",)"
            R"("baseUrl":"https://a.test/v1"}},"lan":true,"lanUrl":"http://192.168.1.20:5173",)"
            R"("lanAccessCode":null,"lanAccessCodeMadeAt":null,"dataDir":"/data/Quillory/jobs",)"
            R"("workbenchUrl":"http://127.0.0.1:5173/"})");
  EXPECT_EQ(to_json(ProbeOut{true, "好"}).dump(), R"({"ok":true,"message":"好"})");
  EXPECT_EQ(workbench_url(0), "http://127.0.0.1:0/");
  EXPECT_EQ(workbench_url(65535), "http://127.0.0.1:65535/");
}

// The separate provider and key arguments win over the members of the entry, so "GEMINI" and "
// ignored " do not reach the request. Model and address go out with their spaces.
TEST(ProbeRequest, AlphabeticalAndAsTyped) {
  ProbeIn in{"GEMINI", " ignored ", " m ", " https://b.test "};
  EXPECT_EQ(probe_request("gemini", "k", in).dump(),
            R"({"apiKey":"k","baseUrl":" https://b.test ","model":" m ","provider":"gemini"})");
}

// The presence of a "message" member decides, not its usefulness. An empty string is returned as
// it is, and a number or null there leads to the fixed text even when "error" holds a string.
// Values that are not objects get the fixed text too.
TEST(ProbeMessage, MessageThenErrorThenTheFixedText) {
  struct Case {
    json value;
    std::string message;
  } cases[] = {
      {{{"message", "连接成功"}}, "连接成功"},
      {{{"error", "invalid key"}}, "invalid key"},
      {{{"message", "m"}, {"error", "e"}}, "m"},
      {{{"message", ""}}, ""},
      {{{"message", 5}, {"error", "e"}}, "探测失败"},  // no fall-back past a message member
      {{{"message", nullptr}, {"error", "e"}}, "探测失败"},
      {{{"error", 401}}, "探测失败"},
      {json::object(), "探测失败"},
      {json("message"), "探测失败"},
      {json::array({"message"}), "探测失败"},
      {json(nullptr), "探测失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(probe_message(c.value), c.message);
  }
}

// Rules are checked in their own order and the first failure is reported, so an empty object names
// `name` and not `on`. A null member counts as present with the wrong type. Arguments that are not
// an object behave like an object without members, and extra members are ignored.
TEST(ArgsError, FirstMissingOrMistypedArgument) {
  constexpr std::array<ArgRule, 2> rules{{{"name", ArgType::string}, {"on", ArgType::boolean}}};
  const std::string prefix_name = "invalid args `name` for command `cmd`: ";
  const std::string prefix_on = "invalid args `on` for command `cmd`: ";
  struct Case {
    json args;
    std::optional<std::string> error;
  } cases[] = {
      {{{"name", "x"}, {"on", true}}, std::nullopt},
      {{{"name", ""}, {"on", false}, {"extra", 1}}, std::nullopt},
      {json::object(), prefix_name + "missing required key"},
      {{{"on", true}}, prefix_name + "missing required key"},
      {{{"name", "x"}}, prefix_on + "missing required key"},
      {{{"name", 1}, {"on", true}}, prefix_name + "expected string"},
      {{{"name", nullptr}, {"on", true}}, prefix_name + "expected string"},
      {{{"name", "x"}, {"on", "true"}}, prefix_on + "expected boolean"},
      {{{"name", "x"}, {"on", 1}}, prefix_on + "expected boolean"},
      {json(nullptr), prefix_name + "missing required key"},
      {json::array({"x", true}), prefix_name + "missing required key"},
      {json("name"), prefix_name + "missing required key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(args_error("cmd", c.args, rules), c.error);
  }
  // Without rules nothing can be missing, so even null arguments pass.
  EXPECT_EQ(args_error("cmd", json(nullptr), {}), std::nullopt);
}

}  // namespace
}  // namespace quillory::shell
