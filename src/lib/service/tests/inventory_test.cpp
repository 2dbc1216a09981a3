#include "service/inventory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "slurp.hpp"
#include "stdext/settings.hpp"

namespace fs = std::filesystem;

namespace {

// The 36-character lower-case text of a random (version 4) UUID.
bool is_uuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

class InventoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("inventory_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    saved_ = Settings::inventory_path();
    Settings::set_inventory_path(file().string());
  }
  void TearDown() override {
    Settings::set_inventory_path(saved_);
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "inventory"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  fs::path dir_;
  std::string saved_;
};

TEST(InventoryParse, Entries) {
  using E = Inventory::Entry;
  const std::vector<std::pair<std::string, std::optional<E>>> cases{
      {"KEY='a b'", E{"KEY", "a b"}},
      {"KEY=a=b", E{"KEY", "a=b"}},
      {"no equals sign", std::nullopt},
      {"K= 'v' ", E{"K", "'v'"}},  // blanks outside the quotes keep the quotes
      {"K='  padded\t'", E{"K", "padded"}},
      {"K=''", E{"K", ""}},
      {"K=", E{"K", ""}},
      {" K =v", E{" K ", "v"}},
      {"K='it's'", E{"K", "it's"}},
      {"K='x'\r", E{"K", "'x'"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(Inventory::parse_inventory_entry(line), want) << line;
  EXPECT_EQ(Inventory::strip_quotes("'"), "'");
  EXPECT_EQ(Inventory::string_of_table({{"A", "1"}, {"B", "it's"}}), "B='it's'\nA='1'\n");
}

TEST_F(InventoryFile, CreatedWithDefaultsWhenMissing) {
  Inventory::reread_inventory();
  EXPECT_EQ(Inventory::lookup(Inventory::build_number), "0");
  const std::string text = slurp(file());
  const std::string head = "BUILD_NUMBER='0'\nMANAGEMENT_ADDRESS_TYPE='IPv4'\nMANAGEMENT_INTERFACE=''\nHOST_UUID='";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  const std::string host = text.substr(head.size(), 36);
  const std::string mid = "'\nINSTALLATION_UUID='";
  ASSERT_EQ(text.substr(head.size() + 36, mid.size()), mid) << text;
  const std::string installation = text.substr(head.size() + 36 + mid.size(), 36);
  EXPECT_EQ(text.substr(head.size() + 72 + mid.size()), "'\n");
  EXPECT_TRUE(is_uuid4(host)) << host;
  EXPECT_TRUE(is_uuid4(installation)) << installation;
  EXPECT_NE(host, installation);
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  try {
    Inventory::lookup(Inventory::oem_model);
    ADD_FAILURE() << "no exception";
  } catch (const Inventory::Missing_inventory_key& e) {
    EXPECT_EQ(e.key, "OEM_MODEL");
  }
  EXPECT_EQ(Inventory::lookup(Inventory::oem_model, std::string("none")), "none");
}

TEST_F(InventoryFile, UpdateReadsBackWhatTheFileSays) {
  write("A='1'\n");
  Inventory::reread_inventory();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"it's", "it's"}, {"  blanks  ", "blanks"}, {"'quoted'", "'quoted'"}, {"", ""}, {"a=b", "a=b"}};
  for (const auto& [value, seen] : cases) {
    Inventory::update("OEM_MODEL", value);
    EXPECT_EQ(Inventory::lookup("OEM_MODEL"), seen) << value;
    Inventory::reread_inventory();
    EXPECT_EQ(Inventory::lookup("OEM_MODEL"), seen) << value;
  }
  EXPECT_EQ(Inventory::lookup("A"), "1");
}

TEST_F(InventoryFile, TwoLinesForOneKey) {
  write("K='a'\nOTHER='o'\nK='b'\n");
  Inventory::reread_inventory();
  EXPECT_EQ(Inventory::lookup("K"), "b");

  Inventory::update("K", "c");
  EXPECT_EQ(Inventory::lookup("K"), "c");
  const std::string text = slurp(file());
  const auto a = text.find("K='a'\n"), c = text.find("K='c'\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, c) << "the hidden value is written first, so a reader sees the visible one";
  EXPECT_EQ(text.find("K='b'"), std::string::npos);
  Inventory::reread_inventory();
  EXPECT_EQ(Inventory::lookup("K"), "c");

  Inventory::remove("K");
  EXPECT_EQ(Inventory::lookup("K"), "a");
  Inventory::reread_inventory();
  EXPECT_EQ(Inventory::lookup("K"), "a");
  Inventory::remove("K");
  EXPECT_THROW(Inventory::lookup("K"), Inventory::Missing_inventory_key);
  EXPECT_EQ(Inventory::lookup("OTHER"), "o");
}

TEST_F(InventoryFile, LineBreaksAreRefused) {
  write("A='1'\n");
  Inventory::reread_inventory();
  for (const std::string v : {"x\nB='injected'", "x\r", "\n"})
    EXPECT_THROW(Inventory::update("A", v), std::invalid_argument);
  for (const std::string k : {"A=B", "A\nB", ""}) EXPECT_THROW(Inventory::update(k, "v"), std::invalid_argument);
  EXPECT_EQ(slurp(file()), "A='1'\n");
  EXPECT_THROW(Inventory::lookup("B"), Inventory::Missing_inventory_key);
}

}  // namespace
