#include "lib/shell/lifecycle.h"
#include "lib/updates/elevation.h"
#include "lib/updates/helper.h"
#include "lib/updates/install.h"
#include "lib/updates/qualify.h"
#include "lib/updates/recovery.h"

int main(int argc, char** argv) {
  // The app runs each update check and install in this executable's helper mode.
  if (auto status = quillory::updates::update_helper_main(argc, argv)) return *status;
  // pkexec runs this executable as the updater's elevated install helper.
  if (auto status = quillory::updates::apply_update_main(argc, argv)) return *status;
  // The restart after an install runs the previous version in its guard mode.
  if (auto status = quillory::updates::guard_main(argc, argv)) return *status;
  // A new version still waiting to qualify, started without its guard (the user quit its first
  // start): the guard watches this start too.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto guard = quillory::updates::unwatched_start_command(exe))
      (void)quillory::updates::exec_command(*guard);
  }
  // A bundle stranded by an install that was killed or could not restore is put back first.
  quillory::updates::recover_running_bundle();
  quillory::updates::set_update_helper(quillory::updates::own_update_helper());
  return quillory::shell::run();
}
