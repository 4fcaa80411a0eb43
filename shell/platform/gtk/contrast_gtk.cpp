#include "platform/gtk/contrast_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace nubo::gtk {
namespace {

constexpr const char* kGnomeSchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kGnomeKey = "high-contrast";

// GNOME's setting, or nothing where its schema (or the key) is not installed: GSettings aborts
// the program on an unknown schema, so it is looked up first.
GSettings* gnome_settings() {
  static GSettings* settings = []() -> GSettings* {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
    if (!schema) return nullptr;
    const bool has_key = g_settings_schema_has_key(schema, kGnomeKey);
    g_settings_schema_unref(schema);
    return has_key ? g_settings_new(kGnomeSchema) : nullptr;
  }();
  return settings;
}

bool high_contrast_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  // HighContrast and HighContrastInverse, as GTK and GNOME ship them.
  const bool high = theme && std::strncmp(theme, "HighContrast", 12) == 0;
  g_free(theme);
  return high;
}

}  // namespace

bool desktop_high_contrast() {
  GSettings* gnome = gnome_settings();
  return (gnome && g_settings_get_boolean(gnome, kGnomeKey)) || high_contrast_theme();
}

const char* contrast_script(bool high) {
  return high ? "document.documentElement.dataset.desktopContrast = 'more';"
              : "delete document.documentElement.dataset.desktopContrast;";
}

void watch_high_contrast(std::function<void(bool high)> changed) {
  struct Watch {
    std::function<void(bool)> changed;
    bool last;
    static void check(Watch* w) {
      const bool now = desktop_high_contrast();
      if (now == w->last) return;
      w->last = now;
      w->changed(now);
    }
  };
  // Watched for the program's life.
  auto* watch = new Watch{std::move(changed), desktop_high_contrast()};
  if (GtkSettings* settings = gtk_settings_get_default())
    g_signal_connect_swapped(settings, "notify::gtk-theme-name", G_CALLBACK(Watch::check), watch);
  if (GSettings* gnome = gnome_settings())
    g_signal_connect_swapped(gnome, "changed::high-contrast", G_CALLBACK(Watch::check), watch);
}

}  // namespace nubo::gtk
