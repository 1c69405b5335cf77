// The secret store: secret name -> value, kept in the platform's credential store (service
// "quillory.app", account = the name), and in secrets.json only while that store refuses it.
// Secret values are never logged or printed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/credential_store.h"

namespace quillory::settings {

using host::CredentialItem;
using host::CredentialStore;

// The process-wide credential store; the system's own (host::system_credential_store) unless
// replaced. Passing nullptr goes back to the system's.
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

// Every call below runs under one process-wide lock, from its first read to its last write, so
// two overlapping calls never lose each other's change. A caller whose several calls must look
// like one step to everyone else (clearing both names of the apimart key; resolving a key and
// copying it to its newer name) holds the lock across them; the calls inside go through.
// Held while the credential store answers (its wait ends at the quit), never across anything
// else (a launch, a main-loop request).
[[nodiscard]] std::unique_lock<std::recursive_mutex> hold_secrets();

// Nothing when the name was cleared (see clear_secret); else the credential store's non-empty
// password, else the non-empty string member of secrets.json.
std::optional<std::string> get_secret(std::string_view name);

// Stores `value` under `name` (an empty value clears it, as clear_secret without `remember`).
// Fails only when the data directory cannot be found or created or secrets.json cannot be
// rewritten.
Status set_secret(std::string_view name, std::string_view value);

// The mark secrets.json keeps for a cleared name, a member that is not a string.
inline constexpr std::string_view kClearedPrefix = "cleared:";

// Deletes `name` from the credential store and from secrets.json. When the credential store
// cannot confirm the deletion (it cannot be reached), or `remember` is set, secrets.json keeps
// the mark `cleared:<name>`: the name then reads as absent whatever the credential store still
// holds, until a value is stored under it again. Fails like set_secret.
Status clear_secret(std::string_view name, bool remember = false);
// Whether secrets.json holds the cleared mark of `name`.
bool secret_cleared(std::string_view name);

// Start-up: moves every non-empty string member of secrets.json into the credential store and
// rewrites the file without the moved ones (deleting it once empty), one member at a time under
// the store's lock, so a key cleared meanwhile is not written back; also deletes from the
// credential store what was cleared while it could not be reached. Ends early once `stop` is
// requested. Failures are ignored.
void migrate_secrets(std::stop_token stop = {});

}  // namespace quillory::settings
