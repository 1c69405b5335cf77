// How the standard menu items look and what they do on GTK.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace quillory::platform::gtk {

// The label an item shows: its own, else the standard item's Chinese label.
std::string menu_label(const MenuItem& item);

// The accelerator shown beside a standard item, in gtk_accelerator_parse() form; empty: none.
std::string_view standard_accelerator(StandardItem which);
// Whether the accelerator is bound by the menu; the editing keys are left to the web view,
// which handles them itself, so a page's own key handling keeps working.
bool accelerator_bound(StandardItem which);

// The web view editing command of an editing item; empty for other items.
std::string_view editing_command(StandardItem which);

}  // namespace quillory::platform::gtk
