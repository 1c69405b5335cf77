// Confining a helper process to what its job needs (one variant per operating system).
#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace quillory::host {

// From now on this process and whatever it starts may create, change, rename or remove files
// only below `folders`; reading stays open. It also gives up gaining rights through a program it
// starts (no set-user-id). True when the system applied it; false where it offers no such limit
// (an older kernel, one built without it, another OS): the process then runs as before.
bool confine_writes(std::span<const std::filesystem::path> folders);

// Where reading the desktop's settings writes (Linux: dconf's change-notice file, in the user's
// runtime folder), so that a confined helper still reads the desktop's proxy; empty elsewhere.
std::vector<std::filesystem::path> desktop_settings_folders();

// Asks the system to send `signal` to this process once its parent has ended, so a helper never
// outlives the app that started it. False where the system cannot.
bool end_with_parent(int signal);

}  // namespace quillory::host
