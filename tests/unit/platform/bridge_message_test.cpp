// The bridge message read under its caps: what is accepted, what is refused and with which
// text, and that a refused command never has its arguments read.
#include <gtest/gtest.h>

#include <string>

#include "platform/bridge_message.h"

namespace quillory::platform {
namespace {

// Builds a message whose arguments are that many arrays inside each other. The message object is
// itself one level, so nested(n) is n + 1 deep. The command is pasted in unescaped and must hold
// no quotes or backslashes.
std::string nested(std::size_t levels, const std::string& cmd = "ping") {
  return R"({"token":"t0k","cmd":")" + cmd + R"(","args":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

TEST(BridgeMessage, AcceptsOnlyTheWellFormedMessageOfTheTopDocument) {
  // The members must come in the order token, cmd, args, with args optional. A wrong token gives
  // the unavailable text, while a missing or late one is malformed. Size is judged before depth:
  // nested(1'000'000) has two million brackets and is too large, while nested(400'000), with
  // 800,000, fits the size cap and fails on depth.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // Compared just for accepted messages, so the rows that expect an error leave this and args at
    // their defaults.
    std::string command = "";
    // JSON text, parsed before the comparison. A message without args must read as an empty
    // object.
    std::string args = "";
  } cases[] = {
      {R"({"token":"t0k","cmd":"ping","args":{"b":1,"a":[1,"x",{"c":null}]}})", "", "ping",
       R"({"b":1,"a":[1,"x",{"c":null}]})"},
      {R"({"token":"t0k","cmd":"ping"})", "", "ping", "{}"},
      {R"({"token":"t0k","cmd":"ping","args":[1,"x"]})", "", "ping", R"([1,"x"])"},
      {R"({"token":"t0k","cmd":"ping","args":7})", "", "ping", "7"},
      {" {\"token\":\"t0k\",\"cmd\":\"\",\"args\":{}}\n", "", "", "{}"},
      // The token of another document, or none.
      {R"({"token":"other","cmd":"ping"})", std::string(kBridgeUnavailable)},
      {R"({"token":7,"cmd":"ping"})", std::string(kBridgeUnavailable)},
      {R"({"cmd":"ping","token":"t0k"})", std::string(kBridgeMalformed)},
      // Shapes other than the one the bridge script writes.
      {R"({"token":"t0k"})", std::string(kBridgeMalformed)},
      {R"({"token":"t0k","cmd":7})", std::string(kBridgeMalformed)},
      {R"({"token":"t0k","args":{},"cmd":"ping"})", std::string(kBridgeMalformed)},
      {R"({"token":"t0k","cmd":"ping","cmd":"open_data_dir"})", std::string(kBridgeMalformed)},
      {R"({"token":"t0k","cmd":"ping","args":{},"extra":1})", std::string(kBridgeMalformed)},
      {R"(["t0k","ping"])", std::string(kBridgeMalformed)},
      {R"("t0k")", std::string(kBridgeMalformed)},
      {R"({"token":"t0k","cmd":"ping"} trailing)", std::string(kBridgeMalformed)},
      {R"({"token":"t0k","cmd":"ping","args":{"a":)", std::string(kBridgeMalformed)},
      {"{\"token\":\"t0k\",\"cmd\":\"p\xff\"}", std::string(kBridgeMalformed)},
      {"not json", std::string(kBridgeMalformed)},
      {"", std::string(kBridgeMalformed)},
      // The caps.
      {nested(kBridgeMessageMaxDepth - 1), "", "ping",
       std::string(kBridgeMessageMaxDepth - 1, '[') + std::string(kBridgeMessageMaxDepth - 1, ']')},
      {nested(kBridgeMessageMaxDepth), std::string(kBridgeTooDeep)},
      {nested(1'000'000), std::string(kBridgeTooLarge)},
      {nested(400'000), std::string(kBridgeTooDeep)},
      {R"({"token":"t0k","cmd":"ping","args":")" + std::string(kBridgeMessageMaxBytes, 'x') +
           R"("})",
       std::string(kBridgeTooLarge)},
  };
  for (const auto& c : cases) {
    // Some rows run to a million characters or more, so the trace shows just the start.
    SCOPED_TRACE(c.text.substr(0, 80));
    // No command check is passed, so the outcome depends on the message text and token alone.
    auto message = parse_bridge_message(c.text, "t0k", nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.error);
      continue;
    }
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->command, c.command);
    // Both sides are parsed and dumped again, which evens out spacing and key order: the first
    // row's b and a come out sorted on either side.
    EXPECT_EQ(message->args.dump(), nlohmann::json::parse(c.args).dump());
  }
}

TEST(BridgeMessage, ARefusedCommandIsRefusedBeforeItsArgumentsAreRead) {
  // Collects the commands across the whole table, so the final comparison sees both which were
  // asked about and in what order.
  std::vector<std::string> asked;
  CommandCheck check = [&](std::string_view command) -> Status {
    // Noted before the verdict, so refused commands are listed as well as permitted ones.
    asked.emplace_back(command);
    // This text must come back unchanged as the error of the parsed message.
    if (command == "open_data_dir") return fail("open_data_dir not allowed on this page");
    return {};
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // Arguments too deep or malformed would be refused for that; the command goes first.
      {nested(5000, "open_data_dir"), "open_data_dir not allowed on this page"},
      {R"({"token":"t0k","cmd":"open_data_dir","args":{"a":)",
       "open_data_dir not allowed on this page"},
      {nested(5000, "check_update"), std::string(kBridgeTooDeep)},
      // Without the token the check is not even asked.
      {R"({"token":"x","cmd":"open_data_dir"})", std::string(kBridgeUnavailable)},
  };
  // Each row must fail, but for different reasons. check_update passes the check and then fails on
  // depth, which shows that its arguments are reached once the command is permitted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto message = parse_bridge_message(c.text, "t0k", check);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), c.error);
  }
  // Four messages but three questions: the one with the wrong token was turned away before the
  // check. A single entry per message also shows that the check is not repeated.
  EXPECT_EQ(asked, (std::vector<std::string>{"open_data_dir", "open_data_dir", "check_update"}));
}

}  // namespace
}  // namespace quillory::platform
