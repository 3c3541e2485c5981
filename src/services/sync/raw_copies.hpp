// The server's raw copy of every host and snippet a pull brings, found by id in the answer's text, so that a
// record's coverage baseline is the object as received. Only the places in the text are kept, not a second
// tree of the whole answer.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::sync_service {

class RawCopies {
public:
    RawCopies() = default;
    // The elements of "hosts" and "snippets" in the items of the answer's `data` whose "action" is "pull"; the
    // first element with an id, in answer order, stands for it. `body` is text the answer reader accepted and
    // must outlive the index; a text that does not walk leaves what was found before the fault.
    explicit RawCopies(std::string_view body);
    // The index points into its own texts of escaped ids, which a move keeps in place and a copy would not.
    RawCopies(RawCopies&&) = default;
    RawCopies& operator=(RawCopies&&) = default;
    RawCopies(const RawCopies&) = delete;
    RawCopies& operator=(const RawCopies&) = delete;

    // The text of the element of `store` ("hosts" or "snippets") with this id.
    std::optional<std::string_view> find(std::string_view store, const std::string& id) const;
    std::size_t size() const { return hosts_.size() + snippets_.size(); }

private:
    // Ids are views of the body, except those written with escapes, read into texts of their own here.
    std::deque<std::string> unescaped_;
    std::unordered_map<std::string_view, std::string_view> hosts_;
    std::unordered_map<std::string_view, std::string_view> snippets_;
};

}  // namespace orv::sync_service
