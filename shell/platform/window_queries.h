// What the bridge's "window" service needs from the platform besides the window operations of
// platform.h: read-only queries and the start of a native drag. Main thread only. Values are
// physical pixels; every query of a window that does not exist answers nothing.
#pragma once

#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace nubo {

struct MonitorInfo {
  Point position;  // physical pixels
  Size size;       // physical pixels
  double scale_factor = 1.0;
};

class WindowQueries {
 public:
  virtual ~WindowQueries() = default;
  virtual std::optional<Point> outer_position(std::string_view label) = 0;
  virtual std::optional<Size> outer_size(std::string_view label) = 0;
  virtual std::optional<Size> inner_size(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  // The monitor the window is on; nothing when the window is missing, or a monitor-less answer
  // (nullopt inside) when the display cannot say.
  virtual std::optional<std::optional<MonitorInfo>> current_monitor(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  // Starts a move of the window that follows the pointer while the button stays down.
  virtual bool start_dragging(std::string_view label) = 0;
};

}  // namespace nubo
