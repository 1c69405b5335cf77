#include "lib/shell/lifecycle.h"
#include "lib/updates/install.h"

int main(int argc, char** argv) {
  // pkexec runs this executable as the updater's elevated install helper.
  if (auto status = quillory::updates::apply_update_main(argc, argv)) return *status;
  return quillory::shell::run();
}
