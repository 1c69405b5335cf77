#include "platform/gtk/bridge_text.h"

#include <random>

namespace quillory::platform::gtk {
namespace {

std::string to_json_text(const Json& value) {
  // ASCII only: the text travels inside scripts, where U+2028 and invalid UTF-8 would hurt.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

constexpr std::string_view kScriptHead = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quillory;
  if (!handler || Object.prototype.hasOwnProperty.call(window, 'quillory')) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const token = )JS";

constexpr std::string_view kScriptTail = R"JS(;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    let message;
    try {
      message = stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then((text) => {
      const [ok, value] = parse(text);
      if (ok) return value;
      throw value;
    });
  };
  const listen = (event, fn) => {
    if (typeof fn !== 'function') throw new TypeError('listen: handler must be a function');
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, fn);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    };
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set.values())) {
      try {
        fn({ event, payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  Object.defineProperty(window, 'quillory', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__quilloryEmit', { value: emit });
})();
)JS";

}  // namespace

std::string new_bridge_token() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    unsigned value = device();
    for (int nibble = 0; nibble < 8; ++nibble, value >>= 4) token += kHex[value & 0xF];
  }
  return token;
}

std::string bridge_script(std::string_view token) {
  std::string script(kScriptHead);
  script += to_json_text(Json(std::string(token)));
  script += kScriptTail;
  return script;
}

std::optional<BridgeCall> parse_bridge_message(std::string_view text, std::string_view token) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto t = message.find("token");
  auto cmd = message.find("cmd");
  if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token)
    return std::nullopt;
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  BridgeCall call{cmd->get<std::string>(), nlohmann::json::object()};
  if (auto args = message.find("args"); args != message.end()) call.args = *args;
  return call;
}

std::string encode_reply(const Result<Json>& reply) {
  if (reply) return to_json_text(Json::array({true, *reply}));
  return to_json_text(Json::array({false, reply.error()}));
}

std::string emit_script(std::string_view event, const Json& payload) {
  return "window.__quilloryEmit && window.__quilloryEmit(" + to_json_text(std::string(event)) +
         ", " + to_json_text(payload) + ");";
}

}  // namespace quillory::platform::gtk
