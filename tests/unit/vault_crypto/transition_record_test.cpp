// The record of a password change in progress and its sealed file: what each password opens, that the file
// is private and holds nothing in the clear, and how incomplete records are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/vault_crypto/transition_record.hpp"
#include "services/vault_crypto/vault_key_material.hpp"
#include "support/temp_dir.hpp"

namespace orv::vault_rotation {
namespace {

using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

// The two passwords are distinctive strings, so a substring search of the sealed file can tell
// whether either one was left readable in it.
constexpr const char* kOld = "Old-Password-Horse-1";
constexpr const char* kNew = "New-Password-Staple-2";

// A change from a format-1 vault (with or without published metadata) to a new generation.
Transition change(bool new_format2, bool old_meta) {
    // The old side is created with the format-2 flag off in every case; `new_format2` affects the
    // new side alone.
    auto old_material = vault_reset::make_key_material(kOld, false);
    auto new_material = vault_reset::make_key_material(kNew, new_format2);
    EXPECT_TRUE(old_material && new_material);
    Transition t;
    t.account = "acct-1";
    t.old_key = old_material->key;
    t.new_key = new_material->key;
    // Without published metadata `old_meta` stays empty, but `old_vault_id` below is still taken
    // from the generated material, so the record names the old vault either way.
    if (old_meta) t.old_meta = old_material->meta;
    t.meta = new_material->meta;
    t.old_vault_id = old_material->meta.vault_id;
    t.request_id = "0123456789abcdef0123456789abcdef";
    // Like the passwords, this value has to be recognisable, because a later test searches the raw
    // file for it.
    t.secret = "sEcReT-of-the-request-0000000000000000000000";
    t.remembered_password = kNew;
    return t;
}

// The string fragments below fix the member order and the compact spacing as well as the nulls, so
// reordering members in `encode` breaks this test even if decoding still works.
TEST(TransitionRecord, AbsentValuesAreWrittenAsNullAndReadBack) {
    Transition t;
    t.meta.vault_id = "v-new";
    t.meta.verifier = "vault:AES256:x";
    t.old_vault_id = "v-old";
    t.request_id = "r";
    t.secret = "s";
    auto text = t.encode();
    // The keys are left at their defaults: a default key is written as format 1 with its bytes as
    // a list of numbers, which is why the material starts with `[0,`.
    EXPECT_NE(text.find(R"("account":null,"old_key":{"format":1,"material":[0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("old_meta":null,"meta":)"), std::string::npos) << text;
    // The closing brace in the fragment pins `remembered_password` as the last member of the
    // record.
    EXPECT_NE(text.find(R"("rotation_id":null,"secret":"s","committing":false,"remembered_password":null})"),
              std::string::npos)
        << text;
    // Encoding the decoded record again and comparing texts covers every encoded member at once.
    auto back = Transition::decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->encode(), text);
}

// Most members must be present for a record to decode, and a member that appears twice is refused
// too; the encoded default record is the starting point for each variation.
TEST(TransitionRecord, DecodingRefusesIncompleteOrRepeatedRecords) {
    Transition t;
    t.old_vault_id = "v-old";
    t.request_id = "r";
    t.secret = "s";
    auto text = t.encode();
    // `text` is parsed anew on each call, so a removal for one check does not carry over into the
    // next.
    auto without = [&](const std::string& member) {
        auto v = json::Value::parse(text);
        v.erase(member);
        return v.dump();
    };
    EXPECT_FALSE(Transition::decode(without("committing")));
    EXPECT_FALSE(Transition::decode(without("old_key")));
    // `rotation_id` may be missing altogether: it then reads as an empty optional, the same as an
    // explicit null.
    auto no_rotation = Transition::decode(without("rotation_id"));
    ASSERT_TRUE(no_rotation);
    EXPECT_FALSE(no_rotation->rotation_id);
    // `text.substr(1)` drops the opening brace, so the result holds `committing` twice, first true
    // and then false. Refusing it means that neither value silently wins.
    EXPECT_FALSE(Transition::decode(R"({"committing":true,)" + text.substr(1)));

    // The sealed form needs both halves, `old` and `new`; the two metadata members may be absent.
    EXPECT_FALSE(SealedTransition::decode(R"({"old":"a"})"));
    auto bare = SealedTransition::decode(R"({"old":"a","new":"b"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->old_meta || bare->new_meta);
    // The old password's half decodes without any key or vault metadata: it holds just what
    // identifies the request, its secret and the `committing` flag.
    auto old = OldRecovery::decode(
        R"({"account":null,"committing":true,"old_vault_id":"v","request_id":"r","rotation_id":null,"secret":"s"})");
    ASSERT_TRUE(old) << old.error();
    EXPECT_TRUE(old->committing);
}

// The new password recovers the whole change, the old one just enough to deal with the request,
// and the two openers report a mismatch differently: one with an error, the other with an empty
// success.
TEST(TransitionRecord, EachPasswordOpensOnlyItsHalf) {
    struct Case {
        const char* name;
        bool new_format2, old_meta;
    };
    for (const auto& c : {Case{"format 1 to format 2", true, true}, Case{"within format 1", false, true},
                          Case{"no published old metadata", true, false}}) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one case's record from being opened by the next.
        TempDir dir;
        const auto path = dir / "data.db.vault-transition";
        auto t = change(c.new_format2, c.old_meta);
        // `change` leaves `rotation_id` empty; setting it here shows below that the old half
        // carries it too.
        t.rotation_id = "rot-1";
        ASSERT_TRUE(persist_transition(t, path));

        auto whole = open_transition_record(path, kNew);
        ASSERT_TRUE(whole) << whole.error();
        // The outer result says whether the read worked, the inner optional whether there was a
        // record, so both need checking before the record is used.
        ASSERT_TRUE(*whole);
        EXPECT_EQ((*whole)->encode(), t.encode());
        EXPECT_EQ((*whole)->remembered_password, kNew);
        auto none = open_old_recovery(path, kNew);
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << "the new password opens the whole change";

        // The old password is recognised as such: it yields `kEnterNewPassword`, so a caller can
        // ask for the other password instead of reporting a broken file.
        auto refused = open_transition_record(path, kOld);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kEnterNewPassword);
        auto old = open_old_recovery(path, kOld);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(*old);
        EXPECT_EQ((*old)->request_id, t.request_id);
        EXPECT_EQ((*old)->rotation_id, "rot-1");
        EXPECT_EQ((*old)->secret, t.secret);
        EXPECT_EQ((*old)->account, "acct-1");

        // A password that opens neither half is an error from both functions, unlike the new
        // password given to `open_old_recovery`, which succeeds with nothing.
        EXPECT_FALSE(open_transition_record(path, "Third-Password-Xyz-3"));
        EXPECT_FALSE(open_old_recovery(path, "Third-Password-Xyz-3"));
    }
}

TEST(TransitionRecord, TheFileIsPrivateFreshlySealedAndHoldsNothingInTheClear) {
    TempDir dir;
    const auto path = dir / "data.db.vault-transition";
    auto t = change(true, true);
    ASSERT_TRUE(persist_transition(t, path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits from `st_mode`; what remains must be read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const auto first = read_file(path);
    for (const auto& secret : {std::string(kNew), std::string(kOld), t.secret, t.request_id})
        EXPECT_EQ(first.find(secret), std::string::npos) << secret;
    // `material` is a member name inside an encoded key, so finding it would mean that the
    // record's structure is readable even if the values were not.
    EXPECT_EQ(first.find("material"), std::string::npos);
    EXPECT_EQ(first.find("\n"), std::string::npos);

    // The same record is written again over the existing file. The bytes must differ although the
    // content is equal, and replacing the file must leave no `.tmp` entry in the directory.
    ASSERT_TRUE(persist_transition(t, path));
    EXPECT_NE(read_file(path), first) << "fresh nonces";
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

// A missing file is a success holding nothing, whichever password is given, while a file that
// cannot be parsed is an error. Merging the two would let a damaged record pass for no change in
// progress.
TEST(TransitionRecord, NoFileMeansNothingToRecoverAndABadFileIsAnError) {
    TempDir dir;
    const auto path = dir / "data.db.vault-transition";
    auto none = open_transition_for_recovery(path, kNew);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto old = open_old_recovery(path, kOld);
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);
    write_file(path, "not json");
    EXPECT_FALSE(open_transition_record(path, kNew));
    // A bare file name with no directory part is refused before a record is written.
    EXPECT_EQ(persist_transition(change(false, true), "data.db.vault-transition").error(), "Invalid transition path");
}

}  // namespace
}  // namespace orv::vault_rotation
