# Builds the pages with Vite and compiles the bundle, with the pet package files, into the static
# library nubo_pages. Programs that serve the pages (the shell's page server, the local pet
# service) link it and call nubo::page_assets::find(); its run-time half (the lookup) lives in
# page_assets/, the build tool that writes the data in tools/.

# The pages are built with the npm packages of the lockfile. Without them npx would try to fetch
# Vite from the registry and fail deep inside the build with no hint, so say up front what to run.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR
    "The npm packages that build the pages are missing (${CMAKE_SOURCE_DIR}/node_modules).\n"
    "Run `npm ci` in ${CMAKE_SOURCE_DIR} (or scripts/setup.sh, which installs everything), "
    "then configure again.")
endif()

set(NUBO_PAGES_DIST ${CMAKE_BINARY_DIR}/pages-dist)
set(NUBO_PET_PACKAGES ${CMAKE_BINARY_DIR}/pet-packages)
set(NUBO_PAGES_CPP ${CMAKE_BINARY_DIR}/generated/page_assets_data.cpp)

file(GLOB_RECURSE nubo_page_sources CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/pages/*.ts ${CMAKE_SOURCE_DIR}/pages/*.tsx
     ${CMAKE_SOURCE_DIR}/pages/*.html ${CMAKE_SOURCE_DIR}/pages/*.css)
list(FILTER nubo_page_sources EXCLUDE REGEX "\\.test\\.tsx?$")
file(GLOB_RECURSE nubo_pet_package_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/pet-packages/*)

# The published schema names the pet service's public web host; the checked-in file carries the
# default, which a build with another host rewrites.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/pet-packages.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NUBO_PET_PACKAGES}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/pet-packages ${NUBO_PET_PACKAGES}
  COMMAND ${CMAKE_COMMAND} -DDIR=${NUBO_PET_PACKAGES} -DFROM=https://nubo.example.com
          -DTO=${NUBO_SERVICE_WEB_ORIGIN} -P ${CMAKE_SOURCE_DIR}/cmake/replace_origin.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/pet-packages.stamp
  DEPENDS ${nubo_pet_package_files} ${CMAKE_SOURCE_DIR}/cmake/replace_origin.cmake
  COMMENT "Copying pet package files")

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/pages-dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env
          NUBO_PAGES_OUT=${NUBO_PAGES_DIST}
          NUBO_SERVICE_ORIGIN=${NUBO_SERVICE_ORIGIN}
          npx vite build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/pages-dist.stamp
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${nubo_page_sources} ${CMAKE_SOURCE_DIR}/shell/window_sizes.json
          ${CMAKE_SOURCE_DIR}/vite.config.ts ${CMAKE_SOURCE_DIR}/package.json
  COMMENT "Building pages with Vite")

add_custom_command(
  OUTPUT ${NUBO_PAGES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND nubo_embed_gen ${NUBO_PAGES_CPP} =${NUBO_PAGES_DIST} /pet-packages=${NUBO_PET_PACKAGES}
  DEPENDS nubo_embed_gen ${CMAKE_BINARY_DIR}/pages-dist.stamp ${CMAKE_BINARY_DIR}/pet-packages.stamp
  COMMENT "Embedding the page bundle")

add_library(nubo_pages STATIC ${NUBO_PAGES_CPP} ${CMAKE_SOURCE_DIR}/page_assets/page_assets_find.cpp)
target_include_directories(nubo_pages PUBLIC ${CMAKE_SOURCE_DIR}/page_assets)
target_link_libraries(nubo_pages PRIVATE nubo_warnings)
