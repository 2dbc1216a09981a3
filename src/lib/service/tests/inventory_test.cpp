#include "service/inventory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "stdext/settings.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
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
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::smatch m1, m2;
  const std::regex shape(
      "BUILD_NUMBER='0'\nMANAGEMENT_ADDRESS_TYPE='IPv4'\nMANAGEMENT_INTERFACE=''\nHOST_UUID='(.*)'\n"
      "INSTALLATION_UUID='(.*)'\n");
  ASSERT_TRUE(std::regex_match(text, m1, shape)) << text;
  EXPECT_TRUE(std::regex_match(m1[1].str(), uuid));
  EXPECT_TRUE(std::regex_match(m1[2].str(), uuid));
  EXPECT_NE(m1[1].str(), m1[2].str());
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
