// The desktop.json reader and writer (pure text <-> record).
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "lib/settings/desktop_config.h"

namespace quillory::settings {

namespace {

using Json = nlohmann::json;

// Streams the parser's events into a DesktopConfig without building a document, so it can see
// duplicated members (a document would silently keep the last one). Any handler returning
// false stops the parse and makes the whole file unreadable.
class ConfigReader final : public nlohmann::json_sax<Json> {
 public:
  DesktopConfig config;

  bool null() override { return on_value(Kind::Null); }
  bool boolean(bool value) override { return on_value(Kind::Boolean, nullptr, value); }
  bool number_integer(number_integer_t) override { return on_value(Kind::Number); }
  bool number_unsigned(number_unsigned_t) override { return on_value(Kind::Number); }
  bool number_float(number_float_t, const string_t&) override { return on_value(Kind::Number); }
  bool string(string_t& value) override { return on_value(Kind::String, &value); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return on_value(Kind::Object); }
  bool start_array(std::size_t) override { return on_value(Kind::Array); }
  bool end_array() override {
    --skipping_;  // arrays are only ever entered while skipping
    return true;
  }
  bool end_object() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Level closed = levels_.back();
    levels_.pop_back();
    // A provider id seen twice keeps its later entry.
    if (closed == Level::Entry) config.providers.insert_or_assign(entry_id_, entry_);
    return true;
  }
  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    switch (levels_.back()) {
      case Level::Top:
        field_ = name == "lan"                 ? Field::Lan
                 : name == "activeProvider"    ? Field::ActiveProvider
                 : name == "providers"         ? Field::Providers
                 : name == "updateManifestUrl" ? Field::ManifestUrl
                                               : Field::Unknown;
        break;
      case Level::Providers:
        field_ = Field::Entry;
        entry_id_ = name;
        return true;
      case Level::Entry:
        field_ = name == "model"     ? Field::Model
                 : name == "baseUrl" ? Field::BaseUrl
                                     : Field::Unknown;
        break;
    }
    if (field_ == Field::Unknown) return true;
    auto bit = 1u << static_cast<unsigned>(field_);
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { Null, Boolean, Number, String, Object, Array };
  enum class Level { Top, Providers, Entry };
  // What the next value is; the listed members double as bits of `seen_`.
  enum class Field { Lan, ActiveProvider, Providers, ManifestUrl, Model, BaseUrl, Entry, Unknown };

  bool on_value(Kind kind, std::string* text = nullptr, bool flag = false) {
    const bool opens = kind == Kind::Object || kind == Kind::Array;
    if (skipping_ > 0) {
      if (opens) ++skipping_;
      return true;
    }
    if (levels_.empty()) {
      if (kind != Kind::Object) return false;
      levels_.push_back(Level::Top);
      return true;
    }
    switch (field_) {
      case Field::Unknown:
        if (opens) skipping_ = 1;
        return true;
      case Field::Lan:
        if (kind != Kind::Boolean) return false;
        config.lan = flag;
        return true;
      case Field::ActiveProvider:
        if (kind != Kind::String) return false;
        config.active_provider = std::move(*text);
        return true;
      case Field::ManifestUrl:
        if (kind == Kind::Null) return true;  // null reads as absent
        if (kind != Kind::String) return false;
        config.update_manifest_url = std::move(*text);
        return true;
      case Field::Providers:
        if (kind != Kind::Object) return false;
        levels_.push_back(Level::Providers);
        return true;
      case Field::Entry:
        if (kind != Kind::Object) return false;
        levels_.push_back(Level::Entry);
        entry_ = {};
        seen_ &= ~((1u << static_cast<unsigned>(Field::Model)) |
                   (1u << static_cast<unsigned>(Field::BaseUrl)));
        return true;
      case Field::Model:
        if (kind != Kind::String) return false;
        entry_.model = std::move(*text);
        return true;
      case Field::BaseUrl:
        if (kind != Kind::String) return false;
        entry_.base_url = std::move(*text);
        return true;
    }
    return false;
  }

  std::vector<Level> levels_;
  Field field_ = Field::Unknown;
  unsigned seen_ = 0;
  int skipping_ = 0;  // depth inside a value that is ignored
  std::string entry_id_;
  ProviderSettings entry_;
};

std::string json_string(std::string_view text) {
  // Records read from a file are valid UTF-8; anything else is written with U+FFFD.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<DesktopConfig> parse_desktop_config(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The JSON library skips a byte order mark, which is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ConfigReader reader;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.config);
}

std::string format_desktop_config(const DesktopConfig& config) {
  std::string out = "{\n  \"lan\": ";
  out += config.lan ? "true" : "false";
  out += ",\n  \"activeProvider\": " + json_string(config.active_provider) + ",\n  \"providers\": ";
  if (config.providers.empty()) {
    out += "{}";
  } else {
    // Entry order carries no meaning; byte order keeps saves of the same record identical.
    std::vector<const std::pair<const std::string, ProviderSettings>*> entries;
    for (const auto& entry : config.providers) entries.push_back(&entry);
    std::ranges::sort(entries, {},
                      [](const auto* entry) { return std::string_view(entry->first); });
    out += "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      out += "    " + json_string(entries[i]->first) +
             ": {\n      \"model\": " + json_string(entries[i]->second.model) +
             ",\n      \"baseUrl\": " + json_string(entries[i]->second.base_url) + "\n    }";
    }
    out += "\n  }";
  }
  if (config.update_manifest_url)
    out += ",\n  \"updateManifestUrl\": " + json_string(*config.update_manifest_url);
  out += "\n}";
  return out;
}

}  // namespace quillory::settings
