/*
 * Checks how embedded web assets are served and how window positions are kept between runs. Assets
 * are gzip streams in a table that is searched by exact key and unpacked on lookup; request paths
 * are first turned into such keys, and the key's ending gives the MIME type. Window states share
 * one file with a record per window name, so saving one must keep the others. Loading tells a
 * missing file, which is empty, from a broken one, which is an error.
 */
#include <gtest/gtest.h>

#include "framework/assets.hpp"
#include "framework/window_state.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

using namespace orv::framework;

TEST(Assets, LookupDecompressesTheExactKeyOnly) {
    auto page = gzip_compress("<html>hi</html>");
    auto script = gzip_compress(std::string(100000, 'x'));
    ASSERT_TRUE(page && script);
    // The entries point into page and script without owning the bytes, so both strings must
    // outlive the table.
    const EmbeddedAsset table[] = {
        {"/index.html", reinterpret_cast<const unsigned char*>(page->data()), page->size()},
        {"/assets/index-abc.js", reinterpret_cast<const unsigned char*>(script->data()), script->size()},
    };
    AssetTable assets(table, {});
    EXPECT_EQ(assets.get("/index.html"), "<html>hi</html>");
    EXPECT_EQ(assets.get("/assets/index-abc.js")->size(), 100000u);
    // The stored stream is under 1000 bytes, so the 100000 above can only come from unpacking.
    EXPECT_LT(script->size(), 1000u);
    // Case, a missing slash and a trailing space all count. "/" misses too: mapping it to the
    // index page is the job of asset_key_for_path.
    for (const char* miss : {"/Index.html", "index.html", "/index.html ", "/", "/assets/index-abc.JS"})
        EXPECT_FALSE(assets.get(miss)) << miss;
    // Keys come back in table order; sorted, "/assets" would precede "/index.html".
    EXPECT_EQ(assets.keys(), (std::vector<std::string>{"/index.html", "/assets/index-abc.js"}));
}

TEST(Assets, CorruptOrTruncatedStreamsAreRefused) {
    auto gz = gzip_compress("some text that compresses");
    ASSERT_TRUE(gz);
    // The first half still begins with a valid gzip header, so the refusal must come from the
    // missing end of the stream.
    std::string cut = gz->substr(0, gz->size() / 2);
    EXPECT_FALSE(gzip_decompress({reinterpret_cast<const unsigned char*>(cut.data()), cut.size()}));
    std::string junk = "not gzip at all";
    EXPECT_FALSE(gzip_decompress({reinterpret_cast<const unsigned char*>(junk.data()), junk.size()}));
}

TEST(Assets, ScriptHashIsTheQuotedBase64Sha256) {
    // SHA-256("") = e3b0c442...; its base64 form is well known.
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // 32 hash bytes make 44 base64 characters; "sha256-" adds 7 and the quotes 2, which gives 53.
    EXPECT_EQ(script_hash("console.log(1)").size(), 53u);
}

TEST(Assets, RequestPathsMapToKeysAndTypes) {
    EXPECT_EQ(asset_key_for_path(""), "/index.html");
    EXPECT_EQ(asset_key_for_path("/"), "/index.html");
    EXPECT_EQ(asset_key_for_path("/assets/a.js?v=1#x"), "/assets/a.js");
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/a.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/a.css"), "text/css");
    EXPECT_EQ(mime_type_for("/assets/f.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("/x.bin"), "application/octet-stream");
}

TEST(WindowState, SavesOneWindowKeepingTheOthersPrivately) {
    orv::testing::TempDir dir;
    auto file = window_state_file(dir.path());
    // "other" is saved first, so the second save has to carry its record over.
    ASSERT_TRUE(save_window_state(file, "other", WindowStateRecord{1, 2, 800, 600, true, true, false}));
    ASSERT_TRUE(save_window_state(file, "main", WindowStateRecord{-3000, 100, 1200, 800, false, false, true}));
    auto all = load_window_states(file);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)["main"].x, -3000);
    EXPECT_EQ((*all)["main"].width, 1200);
    EXPECT_FALSE((*all)["main"].decorated);
    EXPECT_TRUE((*all)["main"].fullscreen);
    EXPECT_TRUE((*all)["other"].maximized);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(orv::testing::read_file(file).find("visible"), std::string::npos);
}

TEST(WindowState, MissingFileIsEmptyAndBadRecordsAreSkipped) {
    orv::testing::TempDir dir;
    auto file = window_state_file(dir.path());
    EXPECT_TRUE(load_window_states(file)->empty());
    // "main" has a zero width and "b" a text for x with the remaining fields absent; only "c" is
    // complete.
    orv::testing::write_file(
        file, R"({"main":{"x":1,"y":2,"width":0,"height":5},"b":{"x":"1"},"c":{"x":1,"y":1,"width":9,"height":9}})");
    auto all = load_window_states(file);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
    EXPECT_TRUE(all->contains("c"));
    orv::testing::write_file(file, "{broken");
    EXPECT_FALSE(load_window_states(file));
}
