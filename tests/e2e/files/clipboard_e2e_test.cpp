// The clipboard commands of the headless core on a private X server, checked from the outside with xclip.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/files/harness.hpp"
#include "e2e/files/xvfb.hpp"
#include "support/answers.hpp"

namespace stdfs = std::filesystem;
using orv::json::Value;
using orv::testing::run_batch;
using orv::testing::TempDir;
using orv::testing::write_file;
using orv::testing::Xvfb;

namespace {

// A 3x2 red RGBA PNG.
const char kPngBytes[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x06\x00"
    "\x00\x00\x9d\x74\x66\x1a\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x86\x19\x90\x39\x00"
    "\x9b\x7e\x0b\xf5\x72\xb0\xb9\x3c\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);

std::map<std::string, std::optional<std::string>> display_env(const Xvfb& x, const TempDir& tmp) {
    return {{"DISPLAY", x.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"TMPDIR", tmp.path().string()},
            {"XDG_RUNTIME_DIR", std::nullopt}};
}

}  // namespace

TEST(ClipboardE2e, TextRoundTripsThroughTheSystemClipboard) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir home, tmp;
    std::string text = "line one\r\nzwei \xc3\xbc\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e  ";
    auto b = run_batch(home, {{"clipboard_write_text", {{"text", text}}}, {"clipboard_read_text", Value::object()}},
                       display_env(x, tmp));
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    EXPECT_ANSWER_OK(b.answer(1));
    EXPECT_EQ(b.answer(2)["ok"], text);
    // Another program sees the text too.
    EXPECT_EQ(x.read("UTF8_STRING").out, text);

    ASSERT_EQ(x.offer("UTF8_STRING", "from outside \xe2\x82\xac").exit_code, 0);
    auto c = run_batch(home, {{"clipboard_read_text", Value::object()}}, display_env(x, tmp));
    EXPECT_EQ(c.answer(1)["ok"], "from outside \xe2\x82\xac");
}

TEST(ClipboardE2e, ThePrimarySelectionIsReadApartFromTheClipboard) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir home, tmp;
    const std::pair<std::string, Value> primary{"clipboard_read_primary_text", Value::object()};
    auto empty = run_batch(home, {primary}, display_env(x, tmp));
    EXPECT_EQ(empty.answer(1)["err"],
              "The clipboard contents were not available in the requested format or the clipboard is empty.");

    std::string selected = "ls -la /tmp \xc3\xbc";
    ASSERT_EQ(x.xclip({"-c", "exec xclip -selection primary -in >/dev/null 2>&1"}, selected, "/bin/sh").exit_code, 0);
    ASSERT_EQ(x.offer("UTF8_STRING", "copied").exit_code, 0);
    auto b = run_batch(home, {primary, {"clipboard_read_text", Value::object()}}, display_env(x, tmp));
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    EXPECT_EQ(b.answer(1)["ok"], selected);
    EXPECT_EQ(b.answer(2)["ok"], "copied");

    // Wayland has no primary selection the tools read; nor has a session without a display.
    for (auto [name, value] : {std::pair{"WAYLAND_DISPLAY", std::optional<std::string>("wayland-0")},
                               std::pair{"DISPLAY", std::optional<std::string>()}}) {
        auto env = display_env(x, tmp);
        env[name] = value;
        auto c = run_batch(home, {primary}, env);
        EXPECT_EQ(c.answer(1)["err"], "The selected clipboard is not supported with the current system configuration.")
            << name;
    }
}

TEST(ClipboardE2e, EmptyClipboardAndNoDisplay) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir home, tmp;
    auto b = run_batch(home, {{"clipboard_read_text", Value::object()}, {"clipboard_read_uploadable", Value::object()}},
                       display_env(x, tmp));
    EXPECT_EQ(b.answer(1)["err"],
              "The clipboard contents were not available in the requested format or the clipboard is empty.");
    EXPECT_EQ(b.answer(2)["ok"], (Value{{"kind", "none"}}));

    auto env = display_env(x, tmp);
    env["DISPLAY"] = std::nullopt;
    auto c = run_batch(home,
                       {{"clipboard_write_text", {{"text", "x"}}},
                        {"clipboard_read_text", Value::object()},
                        {"clipboard_read_uploadable", Value::object()},
                        {"clipboard_write_text", Value::object()}},
                       env);
    EXPECT_EQ(c.answer(1)["err"], "The selected clipboard is not supported with the current system configuration.");
    EXPECT_EQ(c.answer(2)["err"], "The selected clipboard is not supported with the current system configuration.");
    EXPECT_EQ(c.answer(3)["ok"], (Value{{"kind", "none"}}));
    EXPECT_EQ(c.answer(4)["err"],
              "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required "
              "key text");
}

TEST(ClipboardE2e, CopiedFilesComeBackInOrderWithoutFoldersOrMissingFiles) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir home, tmp, files;
    write_file(files / "b file.txt", "12345");
    write_file(files / "a.bin", "xy");
    stdfs::create_directory(files / "folder");
    auto uri = [&](const std::string& name) { return "file://" + (files / name).string(); };
    std::string list = "# copied\r\n" + uri("b%20file.txt") + "\r\n" + uri("folder") + "\r\n" + uri("gone.txt") +
                       "\r\n" + uri("a.bin") + "\r\nhttps://example.com/x\r\n";
    ASSERT_EQ(x.offer("text/uri-list", list).exit_code, 0);
    auto b = run_batch(home, {{"clipboard_read_uploadable", Value::object()}}, display_env(x, tmp));
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    auto ok = b.answer(1)["ok"];
    ASSERT_EQ(ok["kind"], "files") << b.answer(1);
    ASSERT_EQ(ok["entries"].size(), 2u);
    EXPECT_EQ(
        ok["entries"][0],
        (Value{{"path", (files / "b file.txt").string()}, {"name", "b file.txt"}, {"size", 5}, {"isTemp", false}}));
    EXPECT_EQ(ok["entries"][1]["name"], "a.bin");
    EXPECT_NE(orv::testing::app_log(home).find("[Clipboard] clipboard_read_uploadable kind:files count:2"),
              std::string::npos);

    // A folder alone is nothing to upload.
    ASSERT_EQ(x.offer("text/uri-list", uri("folder") + "\n").exit_code, 0);
    auto c = run_batch(home, {{"clipboard_read_uploadable", Value::object()}}, display_env(x, tmp));
    EXPECT_EQ(c.answer(1)["ok"], (Value{{"kind", "none"}}));
}

TEST(ClipboardE2e, AnImageIsSavedAsAPrivatePngFile) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir home, tmp;
    ASSERT_EQ(x.offer("image/png", kPng).exit_code, 0);
    auto b = run_batch(home, {{"clipboard_read_uploadable", Value::object()}}, display_env(x, tmp));
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    auto ok = b.answer(1)["ok"];
    ASSERT_EQ(ok["kind"], "image") << b.answer(1);
    auto entry = ok["entry"];
    auto name = entry["name"].get<std::string>();
    EXPECT_TRUE(name.starts_with("clipboard-image-") && name.ends_with(".png")) << name;
    EXPECT_EQ(name.substr(16, name.size() - 20).find_first_not_of("0123456789"), std::string::npos);
    auto dir = tmp.path() / ("orvantix-terminal-" + std::to_string(::getuid()));
    EXPECT_EQ(entry["path"], (dir / name).string());
    EXPECT_EQ(entry["isTemp"], true);
    EXPECT_EQ(entry["size"], kPng.size());
    EXPECT_EQ(orv::testing::read_file(dir / name), kPng);
    EXPECT_NE(orv::testing::app_log(home).find("[Clipboard] clipboard_read_uploadable kind:image name:" + name +
                                               " size:" + std::to_string(kPng.size())),
              std::string::npos);
}
