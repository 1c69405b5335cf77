// The `quillory` executable on the headless backend: no windows; quits on TERM, INT or HUP.
#include <signal.h>

#include <ctime>

#include "platform/headless/headless_app.h"

namespace quillory::platform {

Result<int> run_app(Handlers handlers, AppIdentity identity) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the loop thread

  HeadlessApp app;
  app.start(std::move(handlers), std::move(identity.windows));
  if (auto setup = app.wait_setup(); !setup) {
    app.wait_exit();
    return fail(setup.error());
  }
  const timespec tick{0, 100'000'000};
  while (!app.exited()) {
    if (sigtimedwait(&signals, nullptr, &tick) > 0) app.request_exit(0);
  }
  return app.wait_exit();
}

}  // namespace quillory::platform
