// test_provider against a loopback server standing in for the service's probe endpoint.
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "probe_server.h"

namespace quillory::shell {

using namespace quillory::settings;
namespace {

using nlohmann::json;
using quillory::testing::ProbeServer;

json probe_args(std::string provider, std::string api_key, std::string model = "",
                std::string base_url = "") {
  return {{"provider", std::move(provider)},
          {"apiKey", std::move(api_key)},
          {"model", std::move(model)},
          {"baseUrl", std::move(base_url)}};
}

class ProbeTest : public CommandsTest {
 protected:
  // The one request the server got, body parsed.
  json sent(const ProbeServer& server) {
    // A wrong count is reported without stopping the test, and null is returned if there is
    // nothing to index. Parsing runs with exceptions off, so a malformed body ends in a failed
    // comparison instead of a throw.
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return nullptr;
    EXPECT_TRUE(requests[0].head.starts_with("POST /api/provider/probe HTTP/1.1\r\n"))
        << requests[0].head;
    return json::parse(requests[0].body, nullptr, false);
  }
};

// The HTTP status decides between success and error, not the "ok" field, as the 204 case without
// one shows. For the text, "message" wins over "error" when both are present, even if it is null:
// the 500 case gives the general text and not "boom".
TEST_F(ProbeTest, RepliesOfTheService) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;  // the message, or the error text
  } cases[] = {
      {401, R"({"error":"API key rejected"})", false, "API key rejected"},
      {200, R"({"ok":true,"message":"连接成功：gpt-image-1"})", true, "连接成功：gpt-image-1"},
      {200, R"({"ok":true})", true, "探测失败"},
      {204, R"({"message":"fine"})", true, "fine"},
      {502, R"({"message":"upstream timed out","error":"x"})", false, "upstream timed out"},
      {500, R"({"message":null,"error":"boom"})", false, "探测失败"},
      {400, R"(["not", "an", "object"])", false, "探测失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ProbeServer server(c.status, c.body);
    state_->service.port.set(server.port());
    auto reply = invoke("test_provider", probe_args("openai", "sk-1"));
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? reply->dump() : reply.error());
    if (reply)
      EXPECT_EQ(reply->dump(), R"({"ok":true,"message":)" + json(c.text).dump() + "}");
    else
      EXPECT_EQ(reply.error(), c.text);
  }
}

TEST_F(ProbeTest, SendsTheTrimmedTypedKeyAndTheRestAsTyped) {
  ProbeServer server(200, R"({"message":"ok"})");
  state_->service.port.set(server.port());
  // A different key is stored beforehand, so the body below shows that the typed one takes
  // precedence.
  store_->put("quillory.app", "provider.gemini", "stored-key");
  auto reply = invoke("test_provider", probe_args("  GEMINI", "  typed-key \t", " m ", ""));
  ASSERT_TRUE(reply) << reply.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as raw text, which works because nlohmann::json keeps object keys in alphabetical
  // order by default. The provider is trimmed and put in lower case and the key is trimmed, but
  // the model keeps its spaces.
  EXPECT_EQ(requests[0].body,
            R"({"apiKey":"typed-key","baseUrl":"","model":" m ","provider":"gemini"})");
  // Nothing is kept: not the typed key, not the model.
  EXPECT_EQ(keychain("provider.gemini"), "stored-key");
  EXPECT_FALSE(config_text());
}

TEST_F(ProbeTest, BlankKeyFallsBackToTheStoredOneOrNothing) {
  struct Case {
    std::string provider;
    // The name under which the key is looked up and which is sent to the service. It differs from
    // the typed provider in the last case, where "unknown" is treated as "apimart".
    std::string id;
    std::optional<std::string> stored;
    std::string expected_key;
  } cases[] = {
      {"ark", "ark", "ark-stored", "ark-stored"},
      {"custom", "custom", std::nullopt, ""},
      {"unknown", "apimart", "apimart-stored", "apimart-stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ProbeServer server(200, R"({"message":"ok"})");
    state_->service.port.set(server.port());
    if (c.stored) store_->put("quillory.app", "provider." + c.id, *c.stored);
    // Three spaces count as no key, so for "ark" the request carries "ark-stored" from the entry
    // "provider.ark". With nothing stored the request still goes out, with an empty key.
    ASSERT_TRUE(invoke("test_provider", probe_args(c.provider, "   ", "m", "https://b.test")));
    EXPECT_EQ(sent(server), (json{{"apiKey", c.expected_key},
                                  {"baseUrl", "https://b.test"},
                                  {"model", "m"},
                                  {"provider", c.id}}));
  }
}

TEST_F(ProbeTest, NoServiceYet) {
  ProbeServer server(200, R"({"message":"ok"})");
  // Port 0 yields its own message, distinct from the connection failure tested below, and the
  // request list confirms that nothing was sent.
  state_->service.port.set(0);
  auto reply = invoke("test_provider", probe_args("openai", "sk-1"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "本机服务尚未启动。");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProbeTest, NothingListening) {
  std::uint16_t port = 0;
  {
    // Creating and destroying a server is a way to obtain a port number that was just free and has
    // no listener.
    ProbeServer gone(200, "{}");
    port = gone.port();
  }  // closed: the port refuses connections now
  state_->service.port.set(port);
  auto reply = invoke("test_provider", probe_args("openai", "sk-1"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("无法连接本机服务：")) << reply.error();
  // The text must go on after the prefix, so that the cause of the connection failure is passed
  // along.
  EXPECT_GT(reply.error().size(), std::string_view("无法连接本机服务：").size());
}

}  // namespace
}  // namespace quillory::shell
