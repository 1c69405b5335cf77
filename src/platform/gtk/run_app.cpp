// The `quillory` executable on the GTK backend.
#include "platform/gtk/gtk_app.h"

namespace quillory::platform {

Result<int> run_app(Handlers handlers, AppIdentity identity) {
  gtk::GtkAppOptions options;
  options.identity = std::move(identity);
  options.single_instance = true;
  gtk::GtkApp app(std::move(options));
  return app.run(std::move(handlers));
}

}  // namespace quillory::platform
