#include "lib/shell/lifecycle.h"
#include "lib/updates/elevation.h"
#include "lib/updates/install.h"
#include "lib/updates/recovery.h"

int main(int argc, char** argv) {
  // pkexec runs this executable as the updater's elevated install helper.
  if (auto status = quillory::updates::apply_update_main(argc, argv)) return *status;
  // A bundle stranded by an install that was killed or could not restore is put back first.
  quillory::updates::recover_running_bundle();
  return quillory::shell::run();
}
