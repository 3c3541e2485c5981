#include "services/sync_wire/sync_wire_response.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <map>

namespace orv {

using json::Field;
using json::Missing;

namespace {

constexpr std::array<std::string_view, 6> kResultTags = {"pull",         "upsert",      "delete",
                                                         "set_settings", "upsert_note", "delete_note"};

// Reads the fields into `value`, then hands it out (never before the read has run).
template <typename T>
json::Read<T> read_into(T& value, const json::Node& n, const json::ReadCtx& ctx, std::string_view shape,
                        std::span<Field> fields) {
    auto ok = json::read_record(n, ctx, {shape}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::move(value);
}

Field entity_type_field(WireEntityType& target) {
    return json::custom("type", Missing::Required,
                        [&target](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
                            auto t = read_entity_type(v);
                            if (!t) return std::unexpected(std::move(t.error()));
                            target = *t;
                            return {};
                        });
}

// A key of `keys` given twice in an object (or in the object at `nested` inside it) is refused.
std::optional<json::ReadError> first_repeat(const json::Node& n, std::initializer_list<std::string_view> keys) {
    if (!n.is_object()) return std::nullopt;
    for (std::size_t a = 0; a < n.members.size(); ++a) {
        const auto& key = n.members[a].key;
        bool named = false;
        for (auto k : keys) named = named || k == key;
        if (!named) continue;
        for (std::size_t b = 0; b < a; ++b)
            if (n.members[b].key == key)
                return json::ReadError{fmt::format("duplicate field `{}`", key), n.members[a].key_end};
    }
    return std::nullopt;
}

template <typename Variant>
json::Read<SyncActionResult> entity_result(const json::Node& rest, const json::ReadCtx& ctx, std::string_view shape) {
    Variant r;
    Field fields[] = {
        entity_type_field(r.type),
        json::field("id", r.id),
        json::field("ok", r.ok),
        json::field("data", r.data, Missing::Default),
    };
    auto ok = json::read_record(rest, ctx, {shape}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncActionResult{std::move(r)};
}

// The host lists of pull results, read host by host while the answer is parsed, by the offset of each list in
// the text: the hosts are never held as a tree. They are read as the pull's own reader would read them (its
// fields read from held members); a list stops at its first faulty host, whose fault waits until the pull's
// reader reaches the list. Results of any other kind simply leave their list unclaimed.
class PulledHostLists {
public:
    // `text_size`: the length of the answer's text, from which a list's length is guessed.
    explicit PulledHostLists(std::size_t text_size) : text_size_(text_size) {}

    // The envelope's object (0), its result list (1), a result's object (2).
    static constexpr std::size_t kResultDepth = 2;

    static bool wanted(std::string_view key, std::size_t depth) { return depth == kResultDepth && key == "hosts"; }

    void take(std::size_t at, json::Node&& element) {
        auto& list = lists_[at];
        if (list.fault) return;
        if (list.hosts.empty()) list.hosts.reserve(guessed_length(element));
        auto host = WireHost::read(element, json::ReadCtx{json::Source::Buffered});
        if (!host) {
            list.fault = json::at_offset(std::move(host.error()), element.end);
            return;
        }
        list.hosts.push_back(std::move(*host));
    }

    // The hosts read for the list `array`, moved out; none when its elements stayed in the tree.
    std::optional<json::Read<std::vector<WireHost>>> claim(const json::Node& array) {
        if (!array.is_array()) return std::nullopt;
        auto it = lists_.find(array.begin);
        if (it == lists_.end()) return std::nullopt;
        if (it->second.fault) return std::unexpected(std::move(*it->second.fault));
        return std::move(it->second.hosts);
    }

private:
    // The shortest text a host is taken to need for the guess, so that a short first host does not make a
    // large guess.
    static constexpr std::size_t kShortestHost = 128;

    // The hosts that the rest of the text would hold were they all as long as the list's first: room for them is
    // made at once, so that the list is not moved to larger storage again and again while it grows, nor held
    // twice in the move.
    std::size_t guessed_length(const json::Node& first) const {
        if (first.begin == json::Node::npos || first.end == json::Node::npos || first.begin >= text_size_) return 0;
        const std::size_t size = std::max(first.end - first.begin + 1, kShortestHost);
        return (text_size_ - first.begin) / size + 1;
    }

    std::size_t text_size_;
    struct List {
        std::vector<WireHost> hosts;
        std::optional<json::ReadError> fault;
    };
    std::map<std::size_t, List> lists_;
};

Field hosts_field(std::vector<WireHost>& hosts, PulledHostLists* lists) {
    return json::custom("hosts", Missing::Required,
                        [&hosts, lists](const json::Node& v, const json::ReadCtx& c) -> json::Read<void> {
                            auto read = lists ? lists->claim(v) : std::nullopt;
                            if (!read) return json::taken_list("hosts", hosts).read(v, c);
                            if (!*read) return std::unexpected(std::move(read->error()));
                            hosts = std::move(**read);
                            return {};
                        });
}

json::Read<SyncActionResult> pull_result(const json::Node& rest, const json::ReadCtx& ctx, PulledHostLists* lists) {
    SyncActionResult::Pull p;
    Field fields[] = {
        json::field("vault_coverage", p.vault_coverage, Missing::Optional),
        json::custom("vault_meta", Missing::Optional,
                     [&p](const json::Node& v, const json::ReadCtx& c) -> json::Read<void> {
                         if (v.is_null()) return {};
                         auto m = read_pulled_vault_meta(v, c);
                         if (!m) return std::unexpected(std::move(m.error()));
                         p.vault_meta = std::move(*m);
                         return {};
                     }),
        json::field("retired_vault_ids", p.retired_vault_ids, Missing::Default),
        json::field("vault_rotation", p.vault_rotation, Missing::Optional),
        hosts_field(p.hosts, lists),
        json::taken_list("identities", p.identities),
        json::taken_list("groups", p.groups),
        json::taken_list("snippets", p.snippets),
        json::field("settings", p.settings, Missing::Optional),
        json::field("command_notes", p.command_notes, Missing::Default),
        json::field("detail", p.detail, Missing::Default),
    };
    auto ok = json::read_record(rest, ctx, {"struct variant SyncActionResult::Pull"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncActionResult{std::move(p)};
}

json::Read<SyncActionResult> set_settings_result(const json::Node& rest, const json::ReadCtx& ctx) {
    SyncActionResult::SetSettings r;
    Field fields[] = {
        json::field("ok", r.ok),
        json::field("data", r.data, Missing::Default),
    };
    auto ok = json::read_record(rest, ctx, {"struct variant SyncActionResult::SetSettings"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncActionResult{std::move(r)};
}

json::Read<SyncActionResult> upsert_note_result(const json::Node& rest, const json::ReadCtx& ctx) {
    SyncActionResult::UpsertNote r;
    Field fields[] = {
        json::field("id", r.id),
        json::field("ok", r.ok),
        json::field("code", r.code, Missing::Default),
        json::field("current", r.current, Missing::Default),
        json::field("message", r.message, Missing::Default),
        json::field("data", r.data, Missing::Default),
    };
    auto ok = json::read_record(rest, ctx, {"struct variant SyncActionResult::UpsertNote"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncActionResult{std::move(r)};
}

json::Read<SyncActionResult> delete_note_result(const json::Node& rest, const json::ReadCtx& ctx) {
    SyncActionResult::DeleteNote r;
    Field fields[] = {
        json::field("id", r.id),
        json::field("ok", r.ok),
        json::field("code", r.code, Missing::Default),
        json::field("current", r.current, Missing::Default),
        json::field("message", r.message, Missing::Default),
    };
    auto ok = json::read_record(rest, ctx, {"struct variant SyncActionResult::DeleteNote"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncActionResult{std::move(r)};
}

}  // namespace

// ---- Modification times ----

json::Read<ActionMtimeData> ActionMtimeData::read(const json::Node& n, const json::ReadCtx& ctx) {
    ActionMtimeData d;
    Field fields[] = {json::field("mtime", d.mtime, Missing::Default)};
    return read_into(d, n, ctx, "struct ActionMtimeData", fields);
}

json::Read<StoreMtimeDetail> StoreMtimeDetail::read(const json::Node& n, const json::ReadCtx& ctx) {
    StoreMtimeDetail d;
    Field fields[] = {json::field("mtime", d.mtime, Missing::Default)};
    return read_into(d, n, ctx, "struct StoreMtimeDetail", fields);
}

json::Read<NoteUpdatedAtData> NoteUpdatedAtData::read(const json::Node& n, const json::ReadCtx& ctx) {
    NoteUpdatedAtData d;
    Field fields[] = {json::field("updated_at", d.updated_at, Missing::Default)};
    return read_into(d, n, ctx, "struct NoteUpdatedAtData", fields);
}

json::Read<PullMtimeDetails> PullMtimeDetails::read(const json::Node& n, const json::ReadCtx& ctx) {
    PullMtimeDetails d;
    Field fields[] = {
        json::field("hosts", d.hosts, Missing::Default),
        json::field("identities", d.identities, Missing::Default),
        json::field("groups", d.groups, Missing::Default),
        json::field("snippets", d.snippets, Missing::Default),
        json::field("settings", d.settings, Missing::Default),
        json::field("command_notes", d.command_notes, Missing::Default),
    };
    return read_into(d, n, ctx, "struct PullMtimeDetails", fields);
}

// ---- Vault state ----

json::Read<CoveragePolicy> CoveragePolicy::read(const json::Node& n, const json::ReadCtx& ctx) {
    CoveragePolicy p;
    // The array form is [revision, enabled, state].
    Field fields[] = {
        json::field("revision", p.revision),
        json::field("enabled", p.enabled),
        json::field("state", p.state),
    };
    return read_into(p, n, ctx, "struct CoveragePolicy", fields);
}

json::Read<LastTransition> LastTransition::read(const json::Node& n, const json::ReadCtx& ctx) {
    LastTransition t;
    Field fields[] = {
        json::field("kind", t.kind),
        json::field("label", t.label, Missing::Optional),
        json::field("platform", t.platform, Missing::Optional),
        json::field("at", t.at),
        json::field("vault_id", t.vault_id),
    };
    return read_into(t, n, ctx, "struct LastTransition", fields);
}

json::Read<CloudRotation> CloudRotation::read(const json::Node& n, const json::ReadCtx& ctx) {
    CloudRotation r;
    Field fields[] = {
        json::field("last_transition", r.last_transition, Missing::Default),
        json::field("state", r.state, Missing::Default),
        json::field("label", r.label, Missing::Default),
        json::field("rotated_at", r.rotated_at, Missing::Default),
    };
    return read_into(r, n, ctx, "struct CloudRotation", fields);
}

json::Read<vault::VaultMeta> read_pulled_vault_meta(const json::Node& n, const json::ReadCtx&) {
    if (auto e = first_repeat(n, {"vault_id", "verifier", "verifier_v", "format", "kdf", "wrapped_dek"})) {
        return std::unexpected(std::move(*e));
    }
    const json::Node* kdf = nullptr;
    if (n.is_object()) {
        for (const auto& m : n.members)
            if (m.key == "kdf") kdf = &m.value;
    } else if (n.is_array() && n.items.size() > 4) {
        kdf = &n.items[4];
    }
    if (kdf) {
        if (auto e = first_repeat(*kdf, {"alg", "v", "m_kib", "t", "p", "salt"})) return std::unexpected(std::move(*e));
    }
    auto meta = vault::VaultMeta::from_json(json::to_value(n));
    if (!meta) return json::read_fail(std::move(meta.error()), n.end);
    return std::move(*meta);
}

// ---- Results ----

namespace {

json::Read<SyncActionResult> read_result(json::Node&& n, const json::ReadCtx&, PulledHostLists* lists) {
    auto tagged = json::take_tagged(std::move(n), "action", kResultTags, "SyncActionResult");
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    // The whole result was held before its kind was known; its fields read from those held members.
    json::ReadCtx inner{json::Source::Buffered};
    const json::Node& rest = tagged->rest;
    switch (tagged->variant) {
        case 0:
            return pull_result(rest, inner, lists);
        case 1:
            return entity_result<SyncActionResult::Upsert>(rest, inner, "struct variant SyncActionResult::Upsert");
        case 2:
            return entity_result<SyncActionResult::Delete>(rest, inner, "struct variant SyncActionResult::Delete");
        case 3:
            return set_settings_result(rest, inner);
        case 4:
            return upsert_note_result(rest, inner);
        default:
            return delete_note_result(rest, inner);
    }
}

}  // namespace

json::Read<SyncActionResult> SyncActionResult::deserialize(const json::Node& n, const json::ReadCtx& ctx) {
    json::Node copy = n;
    return take(std::move(copy), ctx);
}

json::Read<SyncActionResult> SyncActionResult::take(json::Node&& n, const json::ReadCtx& ctx) {
    return read_result(std::move(n), ctx, nullptr);
}

namespace {

// The lists of a pull result that hold the account's records and notes.
bool record_list(std::string_view key, std::size_t depth) {
    return depth == PulledHostLists::kResultDepth &&
           (key == "hosts" || key == "identities" || key == "groups" || key == "snippets" || key == "command_notes");
}

// The envelope read from its tree; `hosts` holds the host lists read while the text was parsed, or none.
std::expected<SyncResponse, SyncResponseError> read_envelope(std::string_view text, const json::ElementSink& sink,
                                                             PulledHostLists* hosts) {
    auto fault = [&text](std::string message, std::size_t offset) {
        auto pos = json::position_at(text, offset);
        return std::unexpected(SyncResponseError{std::move(message), pos.line, pos.column});
    };
    auto tree = json::parse_tree(text, json::kRecordDepth, &sink);
    if (!tree) return fault(std::move(tree.error().message), tree.error().offset);
    SyncResponse r;
    Field fields[] = {
        json::field("status", r.status),
        json::field("message", r.message, Missing::Optional),
        // Each result is moved out of the tree and its part of the tree freed once read.
        json::custom("data", Missing::Required,
                     [&r, hosts](const json::Node& v, const json::ReadCtx& ctx) -> json::Read<void> {
                         auto read = [hosts](json::Node&& item, const json::ReadCtx& c) {
                             return read_result(std::move(item), c, hosts);
                         };
                         auto results = json::take_each<SyncActionResult>(json::owned(v), ctx, read);
                         if (!results) return std::unexpected(std::move(results.error()));
                         r.data = std::move(*results);
                         return {};
                     }),
    };
    auto ok = json::read_record(*tree, json::ReadCtx{json::Source::Text}, {"struct SyncResponse"}, fields);
    if (!ok) {
        auto offset = ok.error().offset == json::Node::npos ? tree->end : ok.error().offset;
        return fault(std::move(ok.error().message), offset);
    }
    return r;
}

}  // namespace

std::expected<SyncResponse, SyncResponseError> SyncResponse::deserialize(std::string_view text) {
    PulledHostLists hosts(text.size());
    const json::ElementSink sink{PulledHostLists::wanted, [&hosts](std::size_t at, json::Node&& element) {
                                     hosts.take(at, std::move(element));
                                 }};
    return read_envelope(text, sink, &hosts);
}

std::expected<SyncResponse, SyncResponseError> SyncResponse::deserialize_vault_state(std::string_view text) {
    // No `take`: the elements of the record lists are read past, not built.
    const json::ElementSink sink{record_list, {}};
    return read_envelope(text, sink, nullptr);
}

const SyncActionResult::Pull* SyncResponse::pull() const {
    for (const auto& d : data)
        if (const auto* p = std::get_if<SyncActionResult::Pull>(&d.result)) return p;
    return nullptr;
}

}  // namespace orv
