#include <algorithm>
#include <string>

#include "nubo/page_assets.h"

namespace nubo::page_assets {

namespace {

const Asset* exact(std::string_view path) {
  const Asset* begin = kAssets;
  const Asset* end = kAssets + kAssetCount;
  auto it = std::lower_bound(begin, end, path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it != end && it->path == path) return it;
  return nullptr;
}

}  // namespace

const Asset* find(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return nullptr;
  // A path that tries to climb out of the bundle names nothing in it.
  if (request_path.find("/../") != std::string_view::npos || request_path.ends_with("/.."))
    return nullptr;
  // Pages are folders with an index.html; "/panel" and "/panel/" both name the panel page.
  if (request_path.back() == '/') return exact(std::string(request_path) + "index.html");
  if (const Asset* a = exact(request_path)) return a;
  return exact(std::string(request_path) + "/index.html");
}

}  // namespace nubo::page_assets
