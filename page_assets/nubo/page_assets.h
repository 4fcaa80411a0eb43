// The page bundle compiled into the program: the pet page, the panel page, the embeddable page,
// their scripts and styles, and the pet package files.
#pragma once

#include <cstddef>
#include <string_view>

namespace nubo::page_assets {

struct Asset {
  std::string_view path;          // URL path, e.g. "/assets/pet-1a2b.js"
  std::string_view content_type;  // full Content-Type value
  std::string_view body;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

// Resolves a request path of the page origin ("/", "/panel", "/embed/nubo/", an asset path) to its
// file. The query string and fragment must already be removed. Returns nullptr when there is no
// such page or file: the caller answers 404.
const Asset* find(std::string_view request_path);

}  // namespace nubo::page_assets
