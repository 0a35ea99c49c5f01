// The embedded front end: a table the server can bisect, holding every file
// that the entry document and the style sheet name, byte for byte as built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "frontend_assets.h"

namespace {

using qel::ui::embedded_asset_table;

const qel::ui::EmbeddedAsset* find(std::string_view path) {
  auto table = embedded_asset_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& a) { return a.path == path; });
  return it == table.end() ? nullptr : &*it;
}

// The targets of the given attribute-like references that point into this origin ("/...").
std::vector<std::string> local_references(std::string_view text, const std::regex& pattern) {
  std::vector<std::string> found;
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

TEST(FrontendAssets, PathsAreRelativeAndSortedInByteOrder) {
  auto table = embedded_asset_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& path = table[i].path;
    EXPECT_FALSE(path.empty());
    EXPECT_NE(path.front(), '/') << path;
    EXPECT_EQ(path.find('\\'), std::string_view::npos) << path;
    EXPECT_EQ(path.find("./"), std::string_view::npos) << path;
    if (i > 0) {
      // char_traits<char> compares as unsigned char: byte order, so "B" < "a".
      EXPECT_LT(table[i - 1].path, path) << "entry " << i;
    }
  }
}

TEST(FrontendAssets, EntryDocumentNamesOnlyEmbeddedFiles) {
  const auto* index = find("index.html");
  if (index == nullptr) GTEST_SKIP() << "built without the front end";

  auto refs = local_references(index->bytes, std::regex(R"re((?:src|href)="/([^"]+)")re"));
  bool script = false;
  bool style = false;
  for (const auto& ref : refs) {
    EXPECT_NE(find(ref), nullptr) << "index.html names /" << ref;
    script = script || ref.ends_with(".js");
    style = style || ref.ends_with(".css");
  }
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
  // Nothing is fetched from another origin at run time.
  EXPECT_EQ(index->bytes.find("://"), std::string_view::npos);
}

TEST(FrontendAssets, StyleSheetFontsAreEmbedded) {
  auto table = embedded_asset_table();
  if (table.empty()) GTEST_SKIP() << "built without the front end";
  int fonts = 0;
  for (const auto& asset : table) {
    if (!asset.path.ends_with(".css")) continue;
    for (const auto& ref : local_references(asset.bytes, std::regex(R"re(url\(/([^)]+)\))re"))) {
      EXPECT_NE(find(ref), nullptr) << asset.path << " names /" << ref;
      ++fonts;
    }
  }
  EXPECT_GT(fonts, 0);
}

#ifdef QEL_UI_FRONTEND_DIST
TEST(FrontendAssets, BytesEqualTheBuildOutput) {
  namespace fs = std::filesystem;
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(QEL_UI_FRONTEND_DIST)) {
    if (entry.is_regular_file()) on_disk.push_back(entry.path().lexically_relative(QEL_UI_FRONTEND_DIST).generic_string());
  }
  std::sort(on_disk.begin(), on_disk.end());

  auto table = embedded_asset_table();
  std::vector<std::string> embedded;
  for (const auto& asset : table) embedded.emplace_back(asset.path);
  ASSERT_EQ(embedded, on_disk);

  for (const auto& asset : table) {
    std::ifstream in(fs::path(QEL_UI_FRONTEND_DIST) / std::string(asset.path), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == asset.bytes) << asset.path << ": " << bytes.size() << " bytes on disk, "
                                      << asset.bytes.size() << " embedded";
  }
}
#endif

}  // namespace
