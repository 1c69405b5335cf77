/*
 * Turns what the app and the update helper tell each other into JSON text and back. The app writes
 * with request_text and reads with parse_line; the helper reads with parse_request and answers
 * with the line writers. Structs are nested field by field, and a reader that meets a missing or
 * mistyped required member returns nothing, which makes the reader above it give up too. Nothing
 * half-read therefore reaches a caller. No state is kept between calls, so the helper's watcher
 * thread and its working thread can both build lines.
 */
#include "lib/updates/helper_protocol.h"

#include <limits>

#include "lib/updates/json_members.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Absent or null is an empty optional; a present value of another type is a fault.
template <class T, class Read>
bool optional_member(const Json& json, const char* key, std::optional<T>& out, Read read) {
  auto it = json.find(key);
  // Here out keeps what it held, so callers pass a member of a struct they have just built.
  if (it == json.end() || it->is_null()) return true;
  // An empty result from read is the fault: for minimum_version, null gives true and no version,
  // while 5 gives false.
  out = read(*it);
  return out.has_value();
}

Json to_json(const DateTime& d) {
  return Json{{"year", d.year},         {"month", d.month},
              {"day", d.day},           {"hour", d.hour},
              {"minute", d.minute},     {"second", d.second},
              {"fraction", d.fraction}, {"offset_minutes", d.offset_minutes}};
}

std::optional<DateTime> date_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  DateTime d;
  // The pairs point into d, so the loop fills its fields directly. Only the plain int members are
  // listed; year is 64 bits wide and fraction is text, so both are read apart.
  auto ints = {std::pair{"month", &d.month}, std::pair{"day", &d.day}, std::pair{"hour", &d.hour},
               std::pair{"minute", &d.minute}, std::pair{"second", &d.second}};
  for (auto [key, field] : ints) {
    auto it = json.find(key);
    // Holds for signed and unsigned integers but not for a float such as 3.0. Testing first
    // matters because get on a wrong type can throw.
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    *field = it->get<int>();
  }
  // The offset is not read with optional_unsigned because it may be negative, as in -300 for five
  // hours west of UTC.
  auto year = json.find("year"), offset = json.find("offset_minutes");
  auto fraction = optional_string(json, "fraction");
  // Every iterator is tested before its first use below, since dereferencing end() is undefined.
  if (year == json.end() || !year->is_number_integer() || offset == json.end() ||
      !offset->is_number_integer() || !fraction)
    return std::nullopt;
  d.year = year->get<std::int64_t>();
  d.offset_minutes = offset->get<int>();
  d.fraction = *fraction;
  return d;
}

Json to_json(const ReleaseTerms& t) {
  Json json{{"rollout", t.rollout},
            {"critical", t.critical},
            {"minimum_unreadable", t.minimum_unreadable},
            {"minimum_version", nullptr}};
  // The member is always written, as null when there is no minimum. The version goes as text and
  // is parsed again on the other side.
  if (t.minimum_version) json["minimum_version"] = to_string(*t.minimum_version);
  return json;
}

std::optional<ReleaseTerms> terms_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  ReleaseTerms t;
  auto rollout = optional_unsigned(json, "rollout");
  auto critical = optional_bool(json, "critical");
  auto unreadable = optional_bool(json, "minimum_unreadable");
  // The bound is inclusive and is tested before the narrowing below, so 4294967301 is refused
  // instead of becoming 5.
  if (!rollout || *rollout > kRolloutBuckets || !critical || !unreadable) return std::nullopt;
  t.rollout = static_cast<std::uint32_t>(*rollout);
  t.critical = *critical;
  t.minimum_unreadable = *unreadable;
  // Text that is not a version refuses the terms as a whole; it is not taken to mean that there is
  // no minimum.
  if (!optional_member(json, "minimum_version", t.minimum_version, [](const Json& v) {
        return v.is_string() ? parse_semver(v.get<std::string>()) : std::nullopt;
      }))
    return std::nullopt;
  return t;
}

Json to_json(const DeltaEntry& d) {
  return Json{{"from", d.from}, {"url", d.url}, {"size", d.size}, {"signature", d.signature}};
}

std::optional<DeltaEntry> delta_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto from = optional_string(json, "from"), url = optional_string(json, "url"),
       sig = optional_string(json, "signature");
  auto size = optional_unsigned(json, "size");
  // An entry is complete or refused, and one refused entry makes release_from_json refuse the
  // release.
  if (!from || !url || !sig || !size) return std::nullopt;
  return DeltaEntry{*from, *url, *size, *sig};
}

// Carries only part of the environment. The helper command and its silence limit are used on the
// app's side alone, and the helper sets the swap operations itself before an install. A member
// added to UpdaterEnv that the helper needs must be added here and in env_from_json.
Json env_to_json(const UpdaterEnv& env) {
  Json json{{"pubkey", env.pubkey},
            {"spare_pubkey", env.spare_pubkey},
            {"http", to_json(env.http)},
            {"trust_root", env.trust.root.string()},
            {"trust_owner", static_cast<std::uint64_t>(env.trust.owner)},
            {"executable", nullptr},
            {"data_dir", nullptr}};
  if (env.executable) json["executable"] = env.executable->string();
  if (env.data_dir) json["data_dir"] = env.data_dir->string();
  return json;
}

std::optional<UpdaterEnv> env_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  UpdaterEnv env;
  auto pubkey = optional_string(json, "pubkey"), spare = optional_string(json, "spare_pubkey");
  auto root = optional_string(json, "trust_root");
  auto owner = optional_unsigned(json, "trust_owner");
  auto http = json.find("http");
  if (!pubkey || !spare || !root || !owner || http == json.end()) return std::nullopt;
  auto settings = http_from_json(*http);
  // Without the range test an owner of 4294967296 would be cast to 0, the id of root, where uid_t
  // has 32 bits.
  if (!settings || *owner > std::numeric_limits<uid_t>::max()) return std::nullopt;
  env.pubkey = *pubkey;
  env.spare_pubkey = *spare;
  env.http = *settings;
  env.trust = TrustAnchor{*root, static_cast<uid_t>(*owner)};
  // Shared by both optional paths below: null leaves the path unset, while a number or an object
  // refuses the environment.
  auto path = [](const Json& v) {
    return v.is_string() ? std::optional<fs::path>(v.get<std::string>()) : std::nullopt;
  };
  if (!optional_member(json, "executable", env.executable, path) ||
      !optional_member(json, "data_dir", env.data_dir, path))
    return std::nullopt;
  return env;
}

std::string line(const Json& json) {
  // With no indent and with newlines inside strings escaped, the final newline is the only raw
  // one, and run_helper splits on it. The replace handler puts U+FFFD for bytes that are not
  // UTF-8, where the default would throw and end the helper without an outcome.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

Json to_json(const HttpSettings& h) {
  // count() drops the unit, so the key's suffix carries it: _ms for milliseconds, _s for seconds.
  // The reader must build each duration in the same unit.
  return Json{{"manifest_limit_ms", h.manifest_limit.count()},
              {"manifest_cap", h.manifest_cap},
              {"connect_limit_ms", h.connect_limit.count()},
              {"stall_limit_s", h.stall_limit.count()},
              {"rate_grace_s", h.rate_grace.count()},
              {"min_average_rate", h.min_average_rate},
              {"package_cap", h.package_cap},
              {"ca_file", h.ca_file}};
}

std::optional<HttpSettings> http_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto manifest_limit = optional_unsigned(json, "manifest_limit_ms"),
       cap = optional_unsigned(json, "manifest_cap"),
       connect = optional_unsigned(json, "connect_limit_ms"),
       stall = optional_unsigned(json, "stall_limit_s"),
       grace = optional_unsigned(json, "rate_grace_s"),
       rate = optional_unsigned(json, "min_average_rate"),
       package_cap = optional_unsigned(json, "package_cap");
  auto ca = optional_string(json, "ca_file");
  if (!manifest_limit || !cap || !connect || !stall || !grace || !rate || !package_cap || !ca)
    return std::nullopt;
  // Times past a day are not settings anyone makes; refusing them keeps the casts exact.
  constexpr std::uint64_t kDayMs = 86'400'000;
  // Each limit is compared in its own unit and the bound is inclusive: a stall limit of 86400
  // seconds passes and 86401 is refused.
  if (*manifest_limit > kDayMs || *connect > kDayMs || *stall > kDayMs / 1000 ||
      *grace > kDayMs / 1000)
    return std::nullopt;
  HttpSettings h;
  h.manifest_limit = std::chrono::milliseconds(*manifest_limit);
  h.manifest_cap = *cap;
  h.connect_limit = std::chrono::milliseconds(*connect);
  h.stall_limit = std::chrono::seconds(*stall);
  h.rate_grace = std::chrono::seconds(*grace);
  h.min_average_rate = *rate;
  h.package_cap = *package_cap;
  h.ca_file = *ca;
  return h;
}

Json to_json(const PendingUpdate& r) {
  Json deltas = Json::array();
  for (const auto& d : r.deltas) deltas.push_back(to_json(d));
  // Only the version's text is sent. The reader parses it again, so the text and the parsed
  // version cannot disagree.
  return Json{{"version", r.version_text},
              {"notes", r.notes ? Json(*r.notes) : Json(nullptr)},
              {"pub_date", r.pub_date ? to_json(*r.pub_date) : Json(nullptr)},
              {"package_url", r.package_url},
              {"signature", r.signature},
              {"pubkey", r.pubkey},
              {"http", to_json(r.http)},
              {"bundle", r.bundle.string()},
              {"spare_pubkey", r.spare_pubkey},
              {"deltas", std::move(deltas)},
              {"terms", to_json(r.terms)}};
}

std::optional<PendingUpdate> release_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  PendingUpdate r;
  auto version = optional_string(json, "version"), url = optional_string(json, "package_url"),
       sig = optional_string(json, "signature"), pubkey = optional_string(json, "pubkey"),
       bundle = optional_string(json, "bundle"), spare = optional_string(json, "spare_pubkey");
  if (!version || !url || !sig || !pubkey || !bundle || !spare) return std::nullopt;
  auto parsed = parse_semver(*version);
  auto http = json.find("http"), terms = json.find("terms"), deltas = json.find("deltas");
  // The deltas array must be there even when the release has none; an empty array is accepted.
  if (!parsed || http == json.end() || terms == json.end() || deltas == json.end() ||
      !deltas->is_array())
    return std::nullopt;
  auto settings = http_from_json(*http);
  auto read_terms = terms_from_json(*terms);
  if (!settings || !read_terms) return std::nullopt;
  for (const auto& d : *deltas) {
    auto entry = delta_from_json(d);
    // One unreadable delta refuses the release instead of being skipped.
    if (!entry) return std::nullopt;
    r.deltas.push_back(std::move(*entry));
  }
  if (!optional_member(json, "notes", r.notes,
                       [](const Json& v) {
                         return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
                       }) ||
      !optional_member(json, "pub_date", r.pub_date, date_from_json))
    return std::nullopt;
  r.version = *parsed;
  r.version_text = *version;
  r.package_url = *url;
  r.signature = *sig;
  r.pubkey = *pubkey;
  r.http = *settings;
  r.bundle = *bundle;
  r.spare_pubkey = *spare;
  r.terms = *read_terms;
  return r;
}

Json to_json(const UpdateFailure& f) {
  // The kind travels as its position in the enum. That works because the helper is the app's own
  // executable, so both sides number the kinds alike.
  return Json{{"kind", static_cast<int>(f.kind)}, {"os_error", f.os_error}, {"detail", f.detail}};
}

std::optional<UpdateFailure> failure_from_json(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto kind = optional_unsigned(json, "kind");
  auto detail = optional_string(json, "detail");
  auto os_error = json.find("os_error");
  // The bound relies on other being the last enumerator: it is 15 now, so 16 is refused. A kind
  // added after it would be refused here.
  if (!kind || *kind > static_cast<std::uint64_t>(FailureKind::other) || !detail ||
      os_error == json.end() || !os_error->is_number_integer())
    return std::nullopt;
  return UpdateFailure{static_cast<FailureKind>(*kind), os_error->get<int>(), *detail};
}

std::string request_text(const HelperRequest& r) {
  // Only the members of the chosen operation are written, and parse_request demands exactly those.
  Json json{{"op", r.op == HelperRequest::Op::check ? "check" : "install"},
            {"env", env_to_json(r.env)}};
  if (r.op == HelperRequest::Op::check) {
    json["address"] = r.address;
    json["bundle"] = r.bundle.string();
    json["manual"] = r.manual;
    json["data_dir"] = r.data_dir.string();
  } else {
    json["release"] = to_json(r.release);
    json["work"] = r.work.string();
  }
  // No newline is added: the request ends where send_all shuts down its writing side and
  // read_request sees the end of the stream.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<HelperRequest> parse_request(std::string_view text_in) {
  // Tested before parsing, so an oversized text costs no parsing work. A text of exactly the cap
  // passes.
  if (text_in.size() > kHelperRequestCap) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  const Json json = Json::parse(text_in, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  HelperRequest r;
  auto op = optional_string(json, "op");
  auto env_it = json.find("env");
  if (!op || env_it == json.end()) return std::nullopt;
  auto env = env_from_json(*env_it);
  if (!env) return std::nullopt;
  r.env = std::move(*env);
  if (*op == "check") {
    auto address = optional_string(json, "address"), bundle = optional_string(json, "bundle"),
         data_dir = optional_string(json, "data_dir");
    auto manual = optional_bool(json, "manual");
    if (!address || !bundle || !data_dir || !manual) return std::nullopt;
    r.op = HelperRequest::Op::check;
    r.address = *address;
    r.bundle = *bundle;
    r.data_dir = *data_dir;
    r.manual = *manual;
    return r;
  }
  if (*op == "install") {
    auto release_it = json.find("release");
    auto work = optional_string(json, "work");
    if (release_it == json.end() || !work) return std::nullopt;
    auto release = release_from_json(*release_it);
    if (!release) return std::nullopt;
    r.op = HelperRequest::Op::install;
    r.release = std::move(*release);
    r.work = *work;
    return r;
  }
  // An unknown operation is refused like a malformed request; the helper then answers with a
  // failure line and exits with kBadRequest.
  return std::nullopt;
}

std::string alive_line() {
  // Carries no news. Its arrival alone renews the time run_helper measures the helper's silence
  // from.
  return line(Json{{"alive", true}});
}

std::string progress_line(const UpdateProgressPayload& payload) {
  return line(Json{{"progress", to_json(payload)}});
}

std::string check_line(CheckOutcome outcome, const PendingUpdate& found) {
  Json json{{"checked", outcome == CheckOutcome::found  ? "found"
                        : outcome == CheckOutcome::held ? "held"
                                                        : "none"}};
  // For the other outcomes found is not looked at, so the caller may pass an empty one.
  if (outcome == CheckOutcome::found) json["release"] = to_json(found);
  return line(json);
}

std::string installed_line() {
  return line(Json{{"installed", true}});
}

std::string failure_line(const UpdateFailure& failure) {
  return line(Json{{"failed", to_json(failure)}});
}

HelperLine parse_line(std::string_view text_in) {
  HelperLine out;
  // From here on, a line that is not understood returns out with its kind as constructed.
  // run_helper passes over such a line and reads on.
  if (text_in.size() > kHelperLineCap) return out;
  const Json json = Json::parse(text_in, nullptr, false);
  // The largest valid line has two members, checked and release.
  if (!json.is_object() || json.size() > 2) return out;
  // Comparing the optional with true fails for an absent member as well as for false.
  if (optional_bool(json, "alive") == true && json.size() == 1) {
    out.kind = HelperLine::Kind::alive;
  } else if (auto p = json.find("progress"); p != json.end() && p->is_object()) {
    // Only the phases a helper may send; ready and error are the app's own.
    auto phase = optional_string(*p, "phase");
    // Another phase leaves the kind unset, so the line is dropped and the progress callback never
    // sees it.
    if (phase == "downloading" || phase == "installing") {
      out.kind = HelperLine::Kind::progress;
      out.progress = *p;
    }
  } else if (auto checked = optional_string(json, "checked")) {
    if (*checked == "none" || *checked == "held") {
      out.kind = HelperLine::Kind::checked;
      out.outcome = *checked == "none" ? CheckOutcome::none : CheckOutcome::held;
    } else if (auto r = json.find("release"); *checked == "found" && r != json.end()) {
      // The kind is set only once the release has been read, because check_in_helper dereferences
      // found without a test. A bad release thus yields no outcome, and the check fails when the
      // helper ends.
      if ((out.found = release_from_json(*r))) {
        out.kind = HelperLine::Kind::checked;
        out.outcome = CheckOutcome::found;
      }
    }
  } else if (optional_bool(json, "installed") == true) {
    out.kind = HelperLine::Kind::installed;
  } else if (auto f = json.find("failed"); f != json.end()) {
    // An unreadable failure is no outcome either; the app then reports how the helper ended.
    if (auto failure = failure_from_json(*f)) {
      out.kind = HelperLine::Kind::failed;
      out.failure = std::move(*failure);
    }
  }
  return out;
}

}  // namespace quillory::updates
