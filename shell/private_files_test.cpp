/*
 * Runs make_private_folder on real files in a temporary folder and reads the permission bits back
 * with lstat. The cases are missing parents under an open umask, an existing tree with wide modes,
 * and a path taken by a regular file.
 */
#include "private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/testing/temp_dir.h"

namespace nubo {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Drops the file type, so that a result compares directly with 0700 or 0600.
  return st.st_mode & 07777;
}

TEST(PrivateFolder, IsMadeOnlyTheUsersWhateverTheUmask) {
  testing::TempDir base;
  const auto folder = base / "share/com.example.nubo";
  // With umask 0 nothing is masked out, so 0700 can only come from the function.
  const mode_t old = ::umask(0);
  EXPECT_TRUE(make_private_folder(folder.string()));
  ::umask(old);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(base / "share"), 0700u);
}

TEST(PrivateFolder, WhatAWideUmaskLeftBehindIsNarrowedAndLinksAreNotFollowed) {
  testing::TempDir base;
  const auto folder = base / "data";
  const auto outside = base / "outside.txt";
  std::filesystem::create_directories(folder / "localstorage");
  std::ofstream(folder / "localstorage/nubo_app_0.localstorage") << "chat";
  std::ofstream(folder / "kv.json") << "{}";
  std::ofstream(outside) << "not ours to change";
  std::filesystem::create_symlink(outside, folder / "link");
  const struct {
    std::filesystem::path path;
    unsigned before, after;
  } cases[] = {
      {folder, 0755, 0700},
      {folder / "localstorage", 0777, 0700},
      {folder / "localstorage/nubo_app_0.localstorage", 0644, 0600},
      {folder / "kv.json", 0666, 0600},
      {outside, 0644, 0644},  // reached only through the link
  };
  for (const auto& c : cases) ASSERT_EQ(::chmod(c.path.c_str(), c.before), 0);
  EXPECT_TRUE(make_private_folder(folder.string()));
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
}

TEST(PrivateFolder, AFileInPlaceOfTheFolderIsRefused) {
  testing::TempDir base;
  // mkdir answers EEXIST here, which the function tolerates; its S_ISDIR check is what refuses.
  std::ofstream(base / "data") << "";
  EXPECT_FALSE(make_private_folder((base / "data").string()));
}

}  // namespace
}  // namespace nubo
