#include "platform/gtk/tray_gtk.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>
#include <vector>

namespace nubo {
namespace {

// One entry and what its signal handlers need; entries live as long as the process.
struct TrayEntry {
  TraySpec spec;
  AppIndicator* indicator = nullptr;
  std::vector<std::string> item_ids;  // by menu position
};

struct ItemRef {
  TrayEntry* entry;
  std::size_t index;
};

std::vector<std::unique_ptr<TrayEntry>>& entries() {
  static auto* all = new std::vector<std::unique_ptr<TrayEntry>>();
  return *all;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  if (ref->entry->spec.on_menu) ref->entry->spec.on_menu(ref->entry->item_ids[ref->index]);
}

void on_scroll(AppIndicator*, gint, guint, gpointer data) {
  auto* entry = static_cast<TrayEntry*>(data);
  if (entry->spec.on_click) entry->spec.on_click(TrayEvent{TrayEvent::Kind::Other});
}

// Writes the application icon where the indicator can name it: <runtime dir>/<folder>/<name>.png.
// The runtime folder is the user's own (mode 0700), and one copy of the program runs at a time,
// so a fixed name is enough; the file is replaced by a rename, never written in place.
std::optional<std::string> write_icon(const std::string& folder, const std::string& name) {
  GList* icons = gtk_window_get_default_icon_list();
  if (!icons) return "no application icon to show in the status bar";
  // The list holds the sizes the program set; the first is the application icon.
  auto* pixbuf = GDK_PIXBUF(icons->data);
  g_list_free(icons);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return "cannot create the folder for the status-bar icon: " + folder;
  }
  const std::string path = folder + "/" + name + ".png";
  const std::string temp = path + ".tmp";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_unlink(temp.c_str());
    return "cannot write the status-bar icon: " + why;
  }
  if (g_rename(temp.c_str(), path.c_str()) != 0) {
    g_unlink(temp.c_str());
    return "cannot write the status-bar icon: " + path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gtk_create_tray(const TraySpec& spec) {
  static std::atomic<int> next_id{1};
  const int number = next_id++;
  const std::string folder = std::string(g_get_user_runtime_dir()) + "/nubo";
  const std::string icon_name = "nubo-tray-" + std::to_string(number);
  if (auto error = write_icon(folder, icon_name)) return error;

  auto entry = std::make_unique<TrayEntry>();
  entry->spec = spec;

  GtkWidget* menu = gtk_menu_new();
  for (std::size_t i = 0; i < spec.items.size(); ++i) {
    const TrayMenuItem& item = spec.items[i];
    entry->item_ids.push_back(item.id);
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_item_activate), new ItemRef{entry.get(), i},
        [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  // The identifier only has to be unique within the process; nothing refers to it.
  const std::string id = "nubo-tray-" + std::to_string(number);
  entry->indicator = app_indicator_new_with_path(
      id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (!entry->indicator) {
    gtk_widget_destroy(menu);
    return "cannot create the status-bar entry";
  }
  app_indicator_set_menu(entry->indicator, GTK_MENU(menu));
  g_signal_connect(entry->indicator, APP_INDICATOR_SIGNAL_SCROLL_EVENT, G_CALLBACK(on_scroll),
                   entry.get());
  app_indicator_set_status(entry->indicator, APP_INDICATOR_STATUS_ACTIVE);
  entries().push_back(std::move(entry));
  return std::nullopt;
}

}  // namespace nubo
