#include "platform/gtk/bridge_text.h"

#include <random>

#include "platform/bridge_message.h"

namespace quillory::platform::gtk {
namespace {

std::string to_json_text(const Json& value) {
  // ASCII only: the text travels inside scripts, where U+2028 and invalid UTF-8 would hurt.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The page's half, in the page's own world: window.quillory and the event delivery. It holds
// no token and cannot reach the message handler; a call is a DOM event that the bridge's world
// answers with another.
constexpr std::string_view kPageScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, 'quillory')) return;
  const doc = document;
  const send = doc.dispatchEvent.bind(doc);
  const on = doc.addEventListener.bind(doc);
  const Event = CustomEvent;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const apply = Reflect.apply;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const toText = String;
  const pending = new Map();
  let nextCall = 1;
  on('quillory:reply', (e) => {
    let id, ok, value;
    try {
      [id, [ok, value]] = parse(apply(detailOf, e, []));
    } catch (err) {
      return;
    }
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(ok, value);
  });
  const invoke = (cmd, args) => {
    let body;
    try {
      const argsText = args === undefined ? '{}' : stringify(args);
      if (typeof argsText !== 'string') return Promise.reject('invalid args');
      body = stringify(toText(cmd)) + ',"args":' + argsText;
    } catch (e) {
      return Promise.reject(toText(e));
    }
    const id = nextCall++;
    return new Promise((resolve, reject) => {
      pending.set(id, (ok, value) => (ok ? resolve(value) : reject(value)));
      send(new Event('quillory:call', { detail: id + ':' + body }));
    });
  };
  const listeners = new Map();
  let nextId = 1;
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

// The bridge's half, in a script world of its own that only the top frame has: the token and
// the message handler live here, out of reach of every page script and every sub-frame.
// Whatever the page sends is judged by its length before it is read or posted, so an oversized
// text never leaves the web process.
constexpr std::string_view kWorldHead = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quillory;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const answer = (id, text) =>
    doc.dispatchEvent(new CustomEvent('quillory:reply', { detail: '[' + id + ',' + text + ']' }));
  const limit = )JS";

constexpr std::string_view kWorldTooLarge = R"JS(;
  const tooLarge = )JS";

constexpr std::string_view kWorldMalformed = R"JS(;
  const malformed = )JS";

constexpr std::string_view kWorldTail = R"JS( + ',"cmd":';
  doc.addEventListener('quillory:call', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    // Only the first few characters are looked at to find the call's number.
    const colon = text.slice(0, 20).indexOf(':');
    const id = colon > 0 ? Number(text.slice(0, colon)) : NaN;
    if (!Number.isSafeInteger(id)) return;
    if (text.length - colon > limit) {
      answer(id, tooLarge);
      return;
    }
    post(head + text.slice(colon + 1) + '}').then(
      (reply) => answer(id, typeof reply === 'string' ? reply : malformed),
      () => answer(id, malformed));
  });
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

std::string bridge_page_script() {
  return std::string(kPageScript);
}

std::string bridge_world_script(std::string_view token) {
  std::string script(kWorldHead);
  script += std::to_string(kBridgeMessageMaxBytes);
  script += kWorldTooLarge;
  script += to_json_text(Json(encode_reply(fail(std::string(kBridgeTooLarge)))));
  script += kWorldMalformed;
  script += to_json_text(Json(encode_reply(fail(std::string(kBridgeMalformed)))));
  script +=
      ";\n  // The token as JSON text; it only ever meets string concatenation.\n  const head = "
      "'{\"token\":' + ";
  // A JS string literal holding the token's JSON text.
  script += to_json_text(Json(to_json_text(Json(std::string(token)))));
  script += kWorldTail;
  return script;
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
