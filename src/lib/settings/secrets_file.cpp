#include "lib/settings/secrets_file.h"

#include "lib/settings/desktop_config.h"
#include "lib/settings/file_io.h"

namespace quillory::settings {

namespace {

using Json = nlohmann::json;

// The writer recurses once per nesting level; deeper files are treated as malformed so that
// carrying a member through a rewrite cannot exhaust the stack.
constexpr int kMaxDepth = 128;

}  // namespace

std::optional<SecretsMap> parse_secrets_file(std::string_view text) {
  // The JSON library skips a byte order mark, which is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool too_deep = false;
  auto watch_depth = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      too_deep = true;
    return true;
  };
  Json document;
  try {
    document = Json::parse(text.begin(), text.end(), watch_depth, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (too_deep || document.is_discarded() || !document.is_object()) return std::nullopt;
  SecretsMap members;
  for (auto& [name, value] : document.items()) members.insert_or_assign(name, std::move(value));
  return members;
}

std::string format_secrets_file(const SecretsMap& members) {
  Json document = Json::object();
  for (const auto& [name, value] : members) document[name] = value;
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> secret_member(const SecretsMap& members, std::string_view name) {
  auto it = members.find(std::string(name));
  if (it == members.end() || !it->second.is_string()) return std::nullopt;
  const auto& value = it->second.get_ref<const std::string&>();
  if (value.empty()) return std::nullopt;
  return value;
}

SecretsMap load_secrets_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  return parse_secrets_file(*text).value_or(SecretsMap{});
}

Status write_secrets_file(const std::filesystem::path& path, const SecretsMap& members) {
  if (members.empty()) {
    (void)remove_file(path);
    return {};
  }
  write_pause();
  return replace_file(path, format_secrets_file(members), 0600);
}

}  // namespace quillory::settings
