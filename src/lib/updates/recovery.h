// Mending installs that ended without cleaning up (killed, or their restore failed).
#pragma once

#include <filesystem>

namespace quillory::updates {

// For installs that ended without cleaning up in `apps_folder`: puts a stranded bundle back where
// its path is missing, and removes their private folders unless one still holds the only copy.
// Installs still running are left alone.
void recover_interrupted_installs(const std::filesystem::path& apps_folder);
// The same at start, for the folder of the bundle holding `executable` (nothing outside one).
void recover_at_start(const std::filesystem::path& executable);
// recover_at_start for this process's executable.
void recover_running_bundle();

}  // namespace quillory::updates
