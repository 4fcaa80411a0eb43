// WebDriver automation of the program's own web views. Only the test build `nubo-automation`
// compiles automation.cpp with NUBO_ALLOW_AUTOMATION; the shipped `nubo` gets the same file
// without it, where both functions do nothing.
#pragma once

#include <functional>
#include <vector>

#include <webkit2/webkit2.h>

namespace nubo::gtk {

// Whether views must be created controlled by automation.
bool automation_allowed();

// Allows automation on the context and hands the driver's session the existing views (in window
// table order) instead of new ones.
void enable_automation(WebKitWebContext* context,
                       std::function<std::vector<WebKitWebView*>()> views);

}  // namespace nubo::gtk
