/*
 * Maps a menu item to its label, its shortcut text and its web view command through plain lookups
 * that keep no state. The menu code puts the label on the widget, binds the shortcut or merely
 * draws it, and sends a non-empty command to the front window's view when the item is activated.
 * An empty result means there is nothing to show or run.
 */
#include "platform/gtk/menu_rules.h"

namespace quillory::platform::gtk {

std::string menu_label(const MenuItem& item) {
  // An item of another kind returns here even when its label is empty, so the switch sees only
  // standard items that have no label of their own.
  if (!item.label.empty() || item.kind != MenuItem::Kind::standard) return item.label;
  switch (item.standard) {
    case StandardItem::hide:
      return "隐藏";
    case StandardItem::quit:
      return "退出";
    case StandardItem::undo:
      return "撤销";
    case StandardItem::redo:
      return "重做";
    case StandardItem::cut:
      return "剪切";
    case StandardItem::copy:
      return "复制";
    case StandardItem::paste:
      return "粘贴";
    case StandardItem::select_all:
      return "全选";
    case StandardItem::minimize:
      return "最小化";
    case StandardItem::close_window:
      return "关闭窗口";
    case StandardItem::none:
      break;
  }
  return {};
}

std::string_view standard_accelerator(StandardItem which) {
  switch (which) {
    case StandardItem::quit:
      return "<Control>q";
    case StandardItem::undo:
      return "<Control>z";
    case StandardItem::redo:
      return "<Shift><Control>z";
    case StandardItem::cut:
      return "<Control>x";
    case StandardItem::copy:
      return "<Control>c";
    case StandardItem::paste:
      return "<Control>v";
    case StandardItem::select_all:
      return "<Control>a";
    case StandardItem::close_window:
      return "<Control>w";
    // hide, minimize and none end here and get no shortcut.
    default:
      return {};
  }
}

bool accelerator_bound(StandardItem which) {
  return which == StandardItem::quit || which == StandardItem::close_window;
}

std::string_view editing_command(StandardItem which) {
  switch (which) {
    // The values of WEBKIT_EDITING_COMMAND_*.
    case StandardItem::undo:
      return "Undo";
    case StandardItem::redo:
      return "Redo";
    case StandardItem::cut:
      return "Cut";
    case StandardItem::copy:
      return "Copy";
    case StandardItem::paste:
      return "Paste";
    case StandardItem::select_all:
      return "SelectAll";
    default:
      return {};
  }
}

}  // namespace quillory::platform::gtk
