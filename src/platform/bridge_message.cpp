#include "platform/bridge_message.h"

#include <exception>
#include <optional>
#include <vector>

namespace quillory::platform {
namespace {

using nlohmann::json;

// Reads the message as a stream of JSON events: the members are taken in order, so the token
// and the command are judged before a byte of `args` becomes a value, and nesting ends the
// read at the cap instead of after the whole text was built.
class MessageReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  MessageReader(std::string_view token, const CommandCheck& check) : token_(token), check_(check) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(number_integer_t v) { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
  bool string(string_t& v) { return value(json(std::move(v))); }
  bool binary(binary_t&) { return refuse(kBridgeMalformed); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) {
    return depth_ == 0 ? refuse(kBridgeMalformed) : open(json::array());
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (depth_ > 1) {
      key_ = std::move(name);
      return true;
    }
    // The members of the message itself, in their one order.
    static constexpr std::string_view kOrder[] = {"token", "cmd", "args"};
    if (next_member_ >= std::size(kOrder) || name != kOrder[next_member_])
      return refuse(kBridgeMalformed);
    ++next_member_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return refuse(kBridgeMalformed);
  }

  // After a complete read: the message, or why it was refused.
  Result<BridgeMessage> finish(bool read) {
    if (refusal_) return fail(*refusal_);
    if (!read || next_member_ < 2) return fail(std::string(kBridgeMalformed));
    BridgeMessage message{std::move(command_), std::move(args_)};
    if (message.args.is_null() && next_member_ < 3) message.args = json::object();
    return message;
  }

 private:
  bool refuse(std::string_view text) {
    if (!refusal_) refusal_ = std::string(text);
    return false;
  }

  // A value of the message's own members (level 1), else one inside `args`.
  bool value(json v) {
    if (depth_ == 0) return refuse(kBridgeMalformed);
    if (depth_ > 1) {
      insert(std::move(v));
      return true;
    }
    switch (next_member_) {
      case 1:  // token
        if (!v.is_string() || v.get_ref<const std::string&>() != token_)
          return refuse(kBridgeUnavailable);
        return true;
      case 2: {  // cmd
        if (!v.is_string()) return refuse(kBridgeMalformed);
        command_ = std::move(v.get_ref<std::string&>());
        if (Status allowed = check_ ? check_(command_) : Status{}; !allowed)
          return refuse(allowed.error());
        return true;
      }
      default:  // args, a plain value
        args_ = std::move(v);
        return true;
    }
  }

  bool open(json container) {
    if (++depth_ > kBridgeMessageMaxDepth) return refuse(kBridgeTooDeep);
    if (depth_ == 1) return true;  // the message object itself
    if (depth_ == 2) {
      if (next_member_ != 3) return refuse(kBridgeMalformed);  // only args holds containers
      args_ = std::move(container);
      path_.push_back(&args_);
      return true;
    }
    path_.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    if (depth_ >= 2) path_.pop_back();
    --depth_;
    return true;
  }

  // Adds to the innermost open container of `args`; the pointers on the path stay valid, as
  // only the innermost one changes.
  json* insert(json v) {
    json& parent = *path_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  std::string_view token_;
  const CommandCheck& check_;
  std::size_t depth_ = 0;
  std::size_t next_member_ = 0;  // members of the message seen so far
  std::string key_;
  std::string command_;
  json args_;
  std::vector<json*> path_;
  std::optional<std::string> refusal_;
};

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token,
                                           const CommandCheck& check) {
  if (text.size() > kBridgeMessageMaxBytes) return fail(std::string(kBridgeTooLarge));
  MessageReader reader(token, check);
  try {
    bool read = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
    return reader.finish(read);
  } catch (const std::exception&) {  // e.g. out of memory
    return fail(std::string(kBridgeMalformed));
  }
}

}  // namespace quillory::platform
