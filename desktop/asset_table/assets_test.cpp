/*
 * Checks path lookup, decompression and Content-Type choice against small tables built by
 * TestAssets. Lookup cases compare the path of the entry found, which shows which fallback
 * answered; the damage cases alter copies of a good entry.
 */
#include "desktop/asset_table/assets.h"

#include <gtest/gtest.h>

#include "testing/desktop/test_assets.h"

namespace tavrin::asset_table {
namespace {

// "/docs/" misses as itself and as "/docs/.html", then loses its slash and matches
// "/docs/index.html".
TEST(Assets, ResolveFallsBackThroughHtmlIndexAndEntryPage) {
  testing::TestAssets assets({{"/index.html", "entry"},
                              {"/assets/app.js", "js"},
                              {"/about.html", "about"},
                              {"/docs/index.html", "docs"}});
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  } cases[] = {
      {"exact", "/assets/app.js", "/assets/app.js"},
      {"root", "/", "/index.html"},
      {"empty", "", "/index.html"},
      {"html appended", "/about", "/about.html"},
      {"index appended", "/docs", "/docs/index.html"},
      {"index appended after slash", "/docs/", "/docs/index.html"},
      {"unknown gives entry page", "/sessions/42", "/index.html"},
      {"no leading slash", "assets/app.js", "/assets/app.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetEntry* e = resolve_asset(assets.table(), c.path);
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->path, c.want);
  }
}

TEST(Assets, DecompressGivesBytesAndRefusesDamage) {
  testing::TestAssets assets({{"/index.html", "<!doctype html><title>x</title>"}});
  const AssetEntry& e = assets.table().entries[0];
  auto body = decompress_asset(e);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "<!doctype html><title>x</title>");

  // The copy shares the stream with the table; just its recorded size changes. The stream still
  // decodes, one byte short of the claim, so the size comparison must refuse it.
  AssetEntry wrong_size = e;
  wrong_size.original_size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
  AssetEntry truncated = e;
  // Half the stream is missing, so the decoder itself reports the failure.
  truncated.size /= 2;
  EXPECT_FALSE(decompress_asset(truncated));
}

TEST(Assets, MimeTypes) {
  EXPECT_STREQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(mime_type_for("/a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(mime_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_STREQ(mime_type_for("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace tavrin::asset_table
