#include <cstdlib>

#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {

void apply_dmabuf_workaround() {
  // WebKitGTK's DMA-BUF renderer shows blank windows with some GPU drivers and under Wayland;
  // the shared-memory path draws everywhere. A value the user set wins. Drop this once the
  // renderer works on the drivers we support. Must run before the first web view exists.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace quillory::platform::gtk
