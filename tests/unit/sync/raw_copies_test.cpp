/*
 * Feeds whole pull answers to RawCopies and asks for one element by list name and id, expecting
 * the exact bytes the answer had for it. The table covers which elements count, which of two equal
 * ids wins, and how escapes, white space and broken text are treated. Each object is moved once
 * before it is asked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/sync/raw_copies.hpp"

namespace orv::sync_service {
namespace {

// `store` names the list to search and `id` is given decoded, as UTF-8. Without `text`, the lookup
// must find nothing.
struct Case {
    const char* name;
    std::string body;
    const char* store;
    const char* id;
    std::optional<std::string> text;
};

// What a pull's baseline is taken from: the first element with the id among the pull items, as written.
TEST(RawCopies, FindsTheFirstElementOfEachIdInThePullItemsAsWritten) {
    // The string value holds an escaped quote and closing brackets, so the element's end can't be
    // found by counting brackets alone. The ids "inner" and "x" lie deeper and must not be
    // indexed.
    const std::string h1 = R"({"id":"h1","nested":{"id":"inner"},"s":"a \"}\" b","n":[1,{"id":"x"}]})";
    const Case cases[] = {
        {"host as written", R"({"status":0,"data":[{"action":"pull","hosts":[)" + h1 + "]}]}", "hosts", "h1", h1},
        {"ids below the top level are not ids", R"({"data":[{"action":"pull","hosts":[)" + h1 + "]}]}", "hosts",
         "inner", std::nullopt},
        {"action after the lists", R"({"data":[{"snippets":[{"id":"s1"}],"action":"pull"}]})", "snippets", "s1",
         R"({"id":"s1"})"},
        {"not a pull item", R"({"data":[{"action":"upsert","hosts":[{"id":"h1"}]}]})", "hosts", "h1", std::nullopt},
        {"first in answer order",
         R"({"data":[{"action":"pull","hosts":[{"id":"h1","v":1}]},{"action":"pull","hosts":[{"id":"h1","v":2}]}]})",
         "hosts", "h1", R"({"id":"h1","v":1})"},
        {"white space kept inside, not around",
         "{ \"data\" : [ { \"action\" : \"pull\" , \"hosts\" : [ {\"id\" : \"h1\" , \"v\" : true } ] } ] }", "hosts",
         "h1", "{\"id\" : \"h1\" , \"v\" : true }"},
        {"escaped id and keys", R"({"d\u0061ta":[{"action":"pull","hosts":[{"\u0069d":"h\u00e9"}]}]})", "hosts",
         "h\xc3\xa9", R"({"\u0069d":"h\u00e9"})"},
        {"hosts are not snippets", R"({"data":[{"action":"pull","hosts":[{"id":"h1"}]}]})", "snippets", "h1",
         std::nullopt},
        {"elements without an id and scalars are passed over",
         R"({"data":[{"action":"pull","hosts":[1,"x",null,{"label":"no id"},{"id":7},{"id":"h1"}]}]})", "hosts", "h1",
         R"({"id":"h1"})"},
        {"broken text keeps what came before",
         R"({"data":[{"action":"pull","hosts":[{"id":"h1"}]},{"action":"pull","hosts":[{"id":"h2"})", "hosts", "h1",
         R"({"id":"h1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Moved once, as the pull hands it on: what it found stays found.
        RawCopies built(c.body);
        const RawCopies raw(std::move(built));
        auto found = raw.find(c.store, c.id);
        if (!c.text) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        // Must stop on failure, since the next line reads the result.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(std::string(*found), *c.text);
    }
}

}  // namespace
}  // namespace orv::sync_service
