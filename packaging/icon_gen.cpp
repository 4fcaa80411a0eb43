// Build-time tool: writes the application icon as PNG files for the desktop's icon theme, from
// the same drawing that is compiled into the program.
//   nubo_icon_gen OUT_DIR ICON_NAME SIZE...  ->  OUT_DIR/hicolor/SIZExSIZE/apps/ICON_NAME.png
// Runs once per build on one thread; any failure is printed and ends it with status 1.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_icon.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: nubo_icon_gen OUT_DIR ICON_NAME SIZE...\n", stderr);
    return 1;
  }
  const std::filesystem::path out = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 1 || size > 1024) {
      std::fprintf(stderr, "nubo_icon_gen: bad size '%s'\n", argv[i]);
      return 1;
    }
    const auto rgba = nubo::draw_app_icon(size);
    const auto dir = out / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string file = (dir / (name + ".png")).string();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size,
                                                 size, size * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::fprintf(stderr, "nubo_icon_gen: cannot write %s: %s\n", file.c_str(),
                   error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return 1;
    }
  }
  return 0;
}
