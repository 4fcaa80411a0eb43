/*
 * Checks the key-value files against a real temporary folder: which names are refused, what
 * survives into a new instance, and what is left on disk after a failed save or a corrupt file.
 * Each test looks at the folder itself as well as at the KvFiles answers, since stray or missing
 * files are part of what must not happen.
 */
#include "host/kv_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/testing/temp_dir.h"

namespace nubo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using json = nlohmann::json;

TEST(KvFiles, RefusesNamesThatAreNotPlainFileNames) {
  TempDir tmp;
  KvFiles stores(tmp / "data");
  for (const char* bad :
       {"../x", "a/b", "", "..", ".", "/etc/passwd", ".hidden", "a\\b", "a b", "x\n"}) {
    EXPECT_TRUE(kv_file_name_problem(bad)) << bad;
    try {
      stores.set(bad, "k", 1);
      stores.save(bad);
      // Reached only when nothing threw; normally set() already throws, because it loads the store
      // and so checks the name first.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("invalid store name"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(kv_file_name_problem(std::string(201, 'a')));
  for (const char* good : {"device.json", "a-b_c.1", "x..y"})
    EXPECT_FALSE(kv_file_name_problem(good)) << good;
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"))
      << "nothing may be written for a refused name";
  EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
}

TEST(KvFiles, KeepsSavedValuesAcrossInstances) {
  TempDir tmp;
  {
    KvFiles stores(tmp / "data");
    stores.load("device.json");
    stores.set("device.json", "device_id", "1f0e6c1c-4bd1-4e21-9c61-0e0e3b8f2a10");
    stores.set("device.json", "n", json{{"a", 1}});
    stores.save("device.json");
    stores.set("device.json", "unsaved", true);  // memory only until the next save
    EXPECT_TRUE(stores.has("device.json", "unsaved"));
  }
  EXPECT_EQ(std::filesystem::status(tmp / "data" / "device.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  KvFiles again(tmp / "data");
  // Reading a store that was never loaded loads it.
  EXPECT_EQ(again.get("device.json", "device_id"), "1f0e6c1c-4bd1-4e21-9c61-0e0e3b8f2a10");
  EXPECT_EQ(again.get("device.json", "n"), (json{{"a", 1}}));
  EXPECT_TRUE(again.get("device.json", "unsaved").is_null());
  // The keys come back sorted, because nlohmann::json keeps its objects in a std::map.
  EXPECT_EQ(again.keys("device.json"), (std::vector<std::string>{"device_id", "n"}));
  EXPECT_TRUE(again.remove("device.json", "n"));
  EXPECT_FALSE(again.remove("device.json", "n"));
  EXPECT_FALSE(again.has("device.json", "n"));
  // A missing file is an empty store.
  EXPECT_TRUE(again.keys("other.json").empty());
}

TEST(KvFiles, AFailedSaveLeavesTheOldFileWhole) {
  TempDir tmp;
  KvFiles stores(tmp.path());
  stores.set("s.json", "small", 1);
  stores.save("s.json");
  const std::string before = read_text(tmp / "s.json");

  stores.set("s.json", "big", std::string(4096, 'x'));
  // A file-size limit makes the write fail part-way, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  // The new content is over 4096 bytes, so the temporary file can take 1024 of them before a write
  // fails.
  tight.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &tight);
  EXPECT_THROW(stores.save("s.json"), std::runtime_error);
  // Restored before the checks, as the later save needs the full size.
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(read_text(tmp / "s.json"), before);
  EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"s.json"})) << "no temporary file may be left";
  stores.save("s.json");  // and the next save works
  EXPECT_EQ(json::parse(read_text(tmp / "s.json"))["big"].get<std::string>().size(), 4096u);
}

TEST(KvFiles, MovesACorruptFileAsideAndStartsEmpty) {
  // Cut-off JSON, an array, an empty file and a bare string: the middle and last are valid JSON
  // but not objects, and all are treated alike.
  for (const char* corrupt : {"{\"device_id\": ", "[1, 2]", "", "\"text\""}) {
    TempDir tmp;
    write_text(tmp / "device.json", corrupt);
    KvFiles stores(tmp.path());
    EXPECT_TRUE(stores.keys("device.json").empty()) << corrupt;
    std::vector<std::string> names = tmp.entries();
    // Reading alone creates no new device.json, so the moved file is the only entry until the save
    // below.
    ASSERT_EQ(names.size(), 1u) << corrupt;
    EXPECT_EQ(names[0].rfind("device.json.corrupt-", 0), 0u) << names[0];
    EXPECT_EQ(read_text(tmp / names[0]), corrupt);

    stores.set("device.json", "device_id", "new");
    stores.save("device.json");
    EXPECT_EQ(tmp.entries().size(), 2u) << "the kept copy survives the next save";
  }
}

}  // namespace
}  // namespace nubo
