// The update helper: this executable in a mode of its own that runs one check or one install and
// ends. Checking, downloading, building a delta and unpacking happen there, so the app never maps
// the TLS, archive and signature libraries, and a fault in code that reads what the network sent
// ends the helper, never the window. What they say to each other is in helper_protocol.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/updates/failure.h"
#include "lib/updates/pending_update.h"
#include "lib/updates/update_run.h"
#include "platform/types.h"

namespace quillory::updates {

inline constexpr std::string_view kUpdateHelperFlag = "--update-helper";

// The command line that starts the helper, set once by the app's main(); empty (the default,
// and in every test program) keeps the work in the calling process.
void set_update_helper(std::vector<std::string> command);
std::vector<std::string> update_helper();
// The app's own: the running executable's very file (even once an install has replaced it).
std::vector<std::string> own_update_helper();

// The app's side. Each starts env.helper, hands it the request and reads its lines until the
// outcome. A helper that crashes, is killed, ends without an outcome or stays silent for
// env.helper_silence is a failure (`other`, so the user reads the sentence for an update that
// failed). A stop request sends it TERM at once and KILL 50 ms later.
Expected<CheckOutcome, UpdateFailure> check_in_helper(
    const UpdaterEnv& env, const std::string& address, const std::filesystem::path& bundle,
    bool manual, const std::filesystem::path& data_dir, PendingUpdate& found, std::stop_token stop);
using JsonFn = std::function<void(const platform::Json&)>;
Expected<void, UpdateFailure> install_in_helper(const UpdaterEnv& env, const PendingUpdate& release,
                                                const std::filesystem::path& work,
                                                const JsonFn& progress, std::stop_token stop);

// The helper's side: main()'s entry, nothing when argv does not ask for the helper mode, else
// its exit status. Reads the request from standard input and answers on standard output.
std::optional<int> update_helper_main(int argc, char** argv);

}  // namespace quillory::updates
