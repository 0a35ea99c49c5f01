// The embedded front end: a table the server can bisect, holding every file
// that the entry document and the style sheet name, byte for byte as built.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "frontend.h"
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

// The script-src sources of the inline scripts of `html`, recomputed as the
// browser checks them: SHA-256 of the text between <script> and </script>,
// in base64.
std::string inline_script_sources(std::string_view html) {
  static const std::regex script(R"re(<script\b([^>]*)>([\s\S]*?)</script)re", std::regex::icase);
  static const std::regex src(R"re((^|\s)src\s*=)re", std::regex::icase);
  std::string sources;
  std::string text(html);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), script); it != std::sregex_iterator(); ++it) {
    if (std::regex_search((*it)[1].str(), src)) continue;
    const auto body = (*it)[2].str();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    sources += (sources.empty() ? "'sha256-" : " 'sha256-") + std::string(encoded) + "'";
  }
  return sources;
}

TEST(FrontendPolicy, ListsTheHashOfEveryInlineScriptOfTheEntryDocument) {
  const auto* index = find("index.html");
  if (index == nullptr) {
    // The built-in page runs no script, so none is allowed beyond the origin's own.
    EXPECT_EQ(qel::ui::embedded_inline_script_sources(), "");
    EXPECT_EQ(inline_script_sources(qel::ui::serve_frontend("/", {}).body), "");
    return;
  }
  // The theme script that runs before first paint.
  EXPECT_NE(index->bytes.find("<script>"), std::string_view::npos);
  EXPECT_EQ(qel::ui::embedded_inline_script_sources(), inline_script_sources(index->bytes));
  // The recomputation itself, on a known text (`printf 'a' | openssl sha256 -binary | base64`).
  EXPECT_EQ(inline_script_sources("<script type=\"module\" src=\"/x.js\"></script><script>a</script >"),
            "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='");
}

TEST(FrontendPolicy, EveryFrontEndAnswerCarriesIt) {
  const auto expected = "default-src 'self'; script-src 'self'" +
                        std::string(qel::ui::embedded_inline_script_sources().empty() ? "" : " ") +
                        std::string(qel::ui::embedded_inline_script_sources()) +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                        "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
  EXPECT_EQ(qel::ui::content_security_policy(), expected);
  EXPECT_EQ(qel::ui::content_security_policy(""),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");

  // Every file of the table, the entry document for a deep link, and the built-in page.
  std::vector<std::string> targets{"/", "/jobs/42?state=failed", "/no/such/file.js", "/assets/gone-123.js"};
  for (const auto& asset : embedded_asset_table()) targets.push_back("/" + std::string(asset.path));
  for (const auto& target : targets) {
    EXPECT_EQ(qel::ui::serve_frontend(target).header("content-security-policy"), expected) << target;
  }
  const auto page = qel::ui::serve_frontend("/", {});
  EXPECT_EQ(page.header("content-security-policy"), expected);
  // The built-in page needs nothing the policy forbids: no script, no handler attribute.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page.body, std::regex(R"re(\son[a-z]+\s*=)re", std::regex::icase)));
}

// A table shaped as the build leaves it: hashed files under assets/, some with
// smaller ".br" / ".gz" variants beside them, and the entry document.
const qel::ui::EmbeddedAsset kServed[] = {
    {"assets/app-abc.js", "JS", "\"e1\""},
    {"assets/app-abc.js.br", "BR", "\"e2\""},
    {"assets/app-abc.js.gz", "GZ", "\"e3\""},
    {"assets/font-x.woff2", "W", "\"e4\""},
    {"index.html", "<html>", "\"i1\""},
    {"index.html.gz", "GZI", "\"i2\""},
};

TEST(FrontendServing, CodingCachingAndRevalidationByRequest) {
  struct Case {
    const char* target;
    const char* accept_encoding;  // nullptr: no header
    const char* if_none_match;    // nullptr: no header
    unsigned status;
    const char* coding;  // "": none
    const char* body;
    const char* etag;
    const char* cache_control;
  };
  constexpr const char* kImmutable = "public, max-age=31536000, immutable";
  const Case cases[] = {
      // The smallest coding the request accepts, with a tag of its own.
      {"/assets/app-abc.js", "gzip, deflate, br", nullptr, 200, "br", "BR", "\"e1-br\"", kImmutable},
      {"/assets/app-abc.js", "gzip", nullptr, 200, "gzip", "GZ", "\"e1-gzip\"", kImmutable},
      {"/assets/app-abc.js", nullptr, nullptr, 200, "", "JS", "\"e1\"", kImmutable},
      {"/assets/app-abc.js", "identity", nullptr, 200, "", "JS", "\"e1\"", kImmutable},
      {"/assets/app-abc.js", "BR;q=0.5", nullptr, 200, "br", "BR", "\"e1-br\"", kImmutable},
      {"/assets/app-abc.js", "br;q=0, gzip", nullptr, 200, "gzip", "GZ", "\"e1-gzip\"", kImmutable},
      {"/assets/app-abc.js", "br;q=0.0, gzip;q=0", nullptr, 200, "", "JS", "\"e1\"", kImmutable},
      {"/assets/app-abc.js", "*", nullptr, 200, "br", "BR", "\"e1-br\"", kImmutable},
      {"/assets/app-abc.js", "*, br;q=0", nullptr, 200, "gzip", "GZ", "\"e1-gzip\"", kImmutable},
      {"/assets/app-abc.js", "br;q=bogus", nullptr, 200, "", "JS", "\"e1\"", kImmutable},
      {"/assets/app-abc.js?v=2", "br", "\"e1-br\"", 304, "", "", "\"e1-br\"", kImmutable},
      {"/assets/app-abc.js", "br", "\"e1\"", 200, "br", "BR", "\"e1-br\"", kImmutable},
      // A file the build did not compress goes as it is.
      {"/assets/font-x.woff2", "br, gzip", nullptr, 200, "", "W", "\"e4\"", kImmutable},
      // The entry document, for itself and for deep links: revalidated on every load.
      {"/", nullptr, nullptr, 200, "", "<html>", "\"i1\"", "no-cache"},
      {"/jobs/42?state=failed", "br, gzip", nullptr, 200, "gzip", "GZI", "\"i1-gzip\"", "no-cache"},
      {"/jobs/42", "br, gzip", "\"i1-gzip\"", 304, "", "", "\"i1-gzip\"", "no-cache"},
      {"/", nullptr, "\"i1\"", 304, "", "", "\"i1\"", "no-cache"},
      {"/", nullptr, "\"zz\", W/\"i1\"", 304, "", "", "\"i1\"", "no-cache"},
      {"/", nullptr, "*", 304, "", "", "\"i1\"", "no-cache"},
      {"/", "gzip", "\"i1\"", 200, "gzip", "GZI", "\"i1-gzip\"", "no-cache"},
      {"/index.html", nullptr, "\"old\"", 200, "", "<html>", "\"i1\"", "no-cache"},
  };
  for (const auto& c : cases) {
    qel::ui::Request request;
    request.method = "GET";
    request.target = c.target;
    if (c.accept_encoding) request.headers.emplace_back("Accept-Encoding", c.accept_encoding);
    if (c.if_none_match) request.headers.emplace_back("If-None-Match", c.if_none_match);
    const auto answer = qel::ui::serve_frontend(request, kServed);
    const auto label = std::string(c.target) + " ae=" + (c.accept_encoding ? c.accept_encoding : "-") +
                       " inm=" + (c.if_none_match ? c.if_none_match : "-");
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.header("content-encoding").value_or(""), c.coding) << label;
    EXPECT_EQ(answer.body, c.body) << label;
    EXPECT_EQ(answer.header("etag").value_or(""), c.etag) << label;
    EXPECT_EQ(answer.header("cache-control").value_or(""), c.cache_control) << label;
    EXPECT_EQ(answer.header("vary").value_or(""), "Accept-Encoding") << label;
    EXPECT_TRUE(answer.header("content-security-policy").has_value()) << label;
  }
}

TEST(FrontendServing, MissingHashedFileIsNotFoundNotTheEntryDocument) {
  // A page of an older build asks for its chunk after an upgrade: it must learn
  // the chunk is gone (and reload), not run the entry document as a script.
  for (const auto* target : {"/assets/app-old.js", "/assets/", "/assets/app-abc.js/x"}) {
    const auto answer = qel::ui::serve_frontend(target, kServed);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.header("cache-control").value_or(""), "no-store") << target;
    EXPECT_TRUE(answer.header("content-security-policy").has_value()) << target;
    EXPECT_EQ(answer.body.find("<html>"), std::string::npos) << target;
  }
  // Elsewhere an unknown path is a deep link of the client-side router.
  EXPECT_EQ(qel::ui::serve_frontend("/assetsx/y.js", kServed).body, "<html>");
  EXPECT_EQ(qel::ui::serve_frontend("/queues/assets/x", kServed).body, "<html>");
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
