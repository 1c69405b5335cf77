// The `quillory` executable on the GTK backend.
#include "lib/config/app_config.h"
#include "platform/gtk/gtk_app.h"

namespace quillory::platform {

Result<int> run_app(Handlers handlers) {
  gtk::GtkAppOptions options;
  options.application_id = std::string(config::kIdentifier);
  gtk::GtkApp app(std::move(options));
  return app.run(std::move(handlers));
}

}  // namespace quillory::platform
