// Published test vectors for each primitive as the vault calls it, and the strict encodings.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>

#include "helpers.hpp"

namespace orv::vault {
namespace {

using testing::hex;
using testing::unhex;

// Sealing must reproduce the published bytes exactly. Opening is then tested on the intact text
// and on two changes, one to the tag and one to the associated data.
TEST(VaultPrimitives, ChaCha20Poly1305MatchesRfc8439Vector) {
    Key32 key;
    // The key is the byte run 0x80 to 0x9f.
    for (int i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(0x80 + i);
    const auto nonce = unhex("070000004041424344454647");
    const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const std::string expected_ct =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
        "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
        "6586cec64b6116";
    const std::string expected_tag = "1ae10b594f09e26a7e902ecbd0600691";

    // The span has a fixed size of 12 and only refers to the vector's bytes, so nonce must stay
    // alive and unchanged while n is in use.
    std::span<const std::uint8_t, 12> n(nonce.data(), 12);
    auto sealed = detail::aead_seal(key, n, aad, as_bytes(plaintext));
    // The output is the ciphertext with the 16-byte tag directly behind it, with no nonce in
    // front. Callers that need the nonce later must store it themselves.
    EXPECT_EQ(hex(sealed), expected_ct + expected_tag);

    SecretBytes opened;
    ASSERT_TRUE(detail::aead_open(key, n, aad, sealed, opened));
    EXPECT_EQ(std::string(opened.span().begin(), opened.span().end()), plaintext);

    // The last byte belongs to the tag, so one flipped bit there must make opening fail although
    // the ciphertext is intact.
    sealed.back() ^= 1;
    EXPECT_FALSE(detail::aead_open(key, n, aad, sealed, opened));
    // A second XOR restores the tag. Without it the next check would fail because of the tag and
    // prove nothing about the associated data.
    sealed.back() ^= 1;
    auto other_aad = aad;
    other_aad[0] ^= 1;
    EXPECT_FALSE(detail::aead_open(key, n, other_aad, sealed, opened));
}

// The output size is chosen through the buffer passed in. At 42 bytes it needs two SHA-256 blocks
// of 32, so the chaining between expand rounds is tested as well.
TEST(VaultPrimitives, HkdfSha256MatchesRfc5869Vectors) {
    struct Case {
        const char* name;
        std::string ikm, salt, info;
        std::size_t len;
        std::string okm;
    };
    const Case cases[] = {
        {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 3 (no salt, no info)", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.len);
        auto ikm_b = unhex(c.ikm), salt_b = unhex(c.salt), info_b = unhex(c.info);
        ASSERT_TRUE(detail::hkdf_sha256(ikm_b, salt_b, info_b, out)) << c.name;
        EXPECT_EQ(hex(out), c.okm) << c.name;
    }
}

// The cost arguments come in the order memory in KiB, passes, lanes.
TEST(VaultPrimitives, Argon2idMatchesReferenceVector) {
    // libargon2's own Argon2id v0x13 vector: t=2, m=65536 KiB, p=1.
    auto key = argon2id_derive("password", as_bytes("somesalt"), 65536, 2, 1);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex(key->span()), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

// With 8 KiB and 4 lanes each lane gets 2 KiB, and 32 KiB would be the least accepted. The
// library's own message is passed on behind a fixed prefix.
TEST(VaultPrimitives, Argon2FailureCarriesLibraryText) {
    // Fewer than 8 KiB per lane is refused by libargon2 itself.
    auto key = argon2id_derive("pw", as_bytes("somesalt"), 8, 1, 4);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Key derivation failed: Memory cost is too small");
}

// Six threads compete for the derivation slots, and the counters kept inside the module show how
// many held one at the same time.
TEST(VaultPrimitives, AtMostTwoDerivationsRunAtOnce) {
    constexpr int kThreads = 6;
    // The peak is shared by the whole process, so a value left by earlier derivations must be
    // cleared first.
    detail::reset_derivation_peak();
    std::barrier start(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            // The barrier lets all threads go together. If they started one by one, the
            // derivations might never overlap and the peak could stay at 1.
            start.arrive_and_wait();
            if (argon2id_derive("pw", as_bytes("somesalt"), 32768, 1, 1)) ++ok;
        });
    // The counters may be read only after every thread has finished.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads);
    // Equality checks two things: the limit was not exceeded, and it was reached, so derivations
    // are not simply run one at a time.
    EXPECT_EQ(detail::derivation_stats().peak, kMaxConcurrentDerivations);
    // A slot that was not given back would show here as a count above 0.
    EXPECT_EQ(detail::derivation_stats().active, 0);
}

TEST(VaultPrimitives, FixedConstantsHaveTheirLengthsAndForm) {
    struct Case {
        std::string_view value;
        std::size_t printable;  // leading printable ASCII characters
        std::size_t zeros;      // trailing zero bytes
        bool ends_with_bar;
    };
    // The legacy salt is 28 printable characters plus 4 zero bytes, 32 in all. Its zeros are part
    // of the value, so it must be passed on with its length and never as a zero-terminated string.
    const Case cases[] = {
        {kWrapLabel, 16, 0, true},  {kDatabaseKeyLabel, 21, 0, false}, {kFieldKeyLabel, 17, 0, false},
        {kFieldLabel, 12, 0, true}, {kLegacySalt, 28, 4, false},       {kCheckText, 21, 0, false},
    };
    for (const auto& c : cases) {
        // The loops and the last check index by the expected counts, so a wrong size must end the
        // test first.
        ASSERT_EQ(c.value.size(), c.printable + c.zeros) << c.value;
        for (std::size_t i = 0; i < c.printable; ++i) EXPECT_TRUE(c.value[i] >= 0x20 && c.value[i] < 0x7f) << c.value;
        for (std::size_t i = c.printable; i < c.value.size(); ++i) EXPECT_EQ(c.value[i], '\0');
        EXPECT_EQ(c.value[c.printable - 1] == '|', c.ends_with_bar) << c.value;
    }
}

// Strict reading means that a byte string has exactly one accepted text. Each accepted row is
// therefore encoded again and must give back the same characters.
TEST(VaultEncoding, Base64IsReadStrictly) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;  // none: refused
    };
    // In "Zg==" the second symbol has the value 32, binary 100000: its top two bits complete the
    // byte and the other four must be zero. The h in "Zh==" is 33, binary 100001, which sets one
    // of those unused bits, so it is refused.
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},       // padding short
        {"Zh==", std::nullopt},      // unused bits set
        {"Zm9=", std::nullopt},      // unused bits set
        {"Zm9v\n", std::nullopt},    // trailing newline
        {" Zm9v", std::nullopt},     // leading space
        {"Zm=v", std::nullopt},      // padding in the middle
        {"Zm9v====", std::nullopt},  // padding of its own
        {"Z===", std::nullopt},
        {"Zm9-", std::nullopt},  // URL-safe alphabet
        {"Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        if (c.decoded) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(std::string(r->begin(), r->end()), *c.decoded);
            EXPECT_EQ(base64_encode(*r), c.text);
        } else {
            EXPECT_FALSE(r) << "accepted " << c.text;
        }
    }
    // Symbols are reported by ASCII code and zero-based offset: 33 is the exclamation mark at
    // offset 4, and 104 is the letter h at offset 1.
    EXPECT_EQ(base64_decode("Zm9v!A==").error(), "Invalid symbol 33, offset 4.");
    EXPECT_EQ(base64_decode("Zh==").error(), "Invalid last symbol 104, offset 1.");
    EXPECT_EQ(base64_decode("Zg").error(), "Invalid padding");
}

TEST(VaultEncoding, Utf8FaultsNameTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    // A sequence is called incomplete only when the input ends inside it. In the row with
    // \xe2\x82x the letter x breaks the sequence, so the two bytes before it are reported as
    // invalid. For the surrogate just one byte counts, because \xa0 cannot follow \xed.
    const Case cases[] = {
        {"plain", std::nullopt},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x94\x91", std::nullopt},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

TEST(VaultEncoding, UuidIsVersion4LowerCase) {
    const std::string a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit.
    EXPECT_EQ(a[14], '4');
    // Index 19 opens the fourth group. Its top two bits are fixed at 10, which leaves the digits
    // 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos);
}

// The moved-from objects are read on purpose: for these key types a move must also clear the
// source, so that no second copy of the key stays in memory.
TEST(VaultEncoding, WipedBuffersHoldZeros) {
    Key32 k = testing::key_of(7);
    Key32 moved = std::move(k);
    EXPECT_TRUE(k.equals(Key32{}));
    EXPECT_EQ(moved.data()[0], 7);

    VaultKey a = testing::v2_key("vault-a", 9);
    VaultKey b = std::move(a);
    EXPECT_TRUE(a.material().equals(Key32{}));
    EXPECT_TRUE(a.vault_id().empty());
    EXPECT_EQ(b.vault_id(), "vault-a");

    // The text has to live on the heap, because the checks below follow its allocation through a
    // pointer taken before the wipe.
    std::string text = "a secret that is longer than the small buffer";
    const char* buffer = text.data();
    const std::size_t cap = text.capacity();
    // wipe must clear the bytes and set the length to 0 without releasing the allocation. The
    // pointer comparison below confirms that the old buffer is still the one in use.
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);  // same allocation, now zeroed
    // The loop covers the whole capacity, not just the old length, since bytes behind the end can
    // hold earlier contents.
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(buffer[i], '\0');

    // Writing and parsing again gives a JSON tree with its own copy of the key material. wipe_json
    // has to turn its numbers to 0 and its strings to empty ones in place.
    json::Value repr = json::Value::parse(json::compact(KeyRepr::write(b)));
    wipe_json(repr);
    for (const auto& n : repr["material"]) EXPECT_EQ(n.get<int>(), 0);
    EXPECT_EQ(repr["vault_id"], "");
}

// A short password moved out of a holder keeps its bytes in the holder's own buffer; the guard zeroes them,
// for a plain and for an optional text alike.
TEST(VaultEncoding, TheWipeGuardZeroesHoldersThatWereMovedFrom) {
    // The search runs over the capacity because a moved-from string normally has length 0, and the
    // pattern leaves out the first letter, which the terminator replaces.
    auto leftover = [](const std::string& s) {
        // The move writes a terminator over the first byte only.
        return std::string_view(s.data(), s.capacity()).find("hort-Pass-12") != std::string_view::npos;
    };
    // Thirteen characters fit the small buffer of the common standard libraries, so a move copies
    // the bytes instead of handing over a pointer.
    std::string plain = "Short-Pass-12";
    std::optional<std::string> maybe = std::string("Short-Pass-12");
    // Moving the string out leaves the optional engaged, so this pointer still refers to a live,
    // though empty, string afterwards.
    const std::string* inside = &*maybe;
    std::string taken_plain, taken_maybe;
    {
        // The guards act when this inner block ends, which is why the checks for zeroed buffers
        // stand after it.
        WipeOnExit wipe_plain(plain);
        WipeOnExit wipe_maybe(maybe);
        taken_plain = std::move(plain);
        taken_maybe = std::move(*maybe);
        // This confirms the starting point: if the move itself had cleared the bytes, the later
        // checks would pass without the guard doing anything.
        ASSERT_TRUE(leftover(plain)) << "the library leaves short texts' bytes behind a move";
        ASSERT_TRUE(leftover(*inside));
    }
    EXPECT_FALSE(leftover(plain));
    EXPECT_FALSE(leftover(*inside));
    EXPECT_EQ(taken_plain, "Short-Pass-12");
    EXPECT_EQ(taken_maybe, "Short-Pass-12");

    // The guard must cope with an optional that holds no text, and must leave it empty.
    std::optional<std::string> none;
    { WipeOnExit wipe_none(none); }
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace orv::vault
