#include "services/registry/record_decoding.hpp"

#include <array>
#include <tuple>
#include <type_traits>

#include "core/json_record.hpp"
#include "services/records/record_fields.hpp"

namespace orv {

using json::Field;
using json::Missing;

namespace {

template <record_fields::Tabled R>
json::Read<R> read_front(const json::Node& n, const json::ReadCtx& ctx);

// An object whose values may be any JSON; null and every other kind are refused.
Field map_field(std::string_view key, Missing missing, ExtraMap& target) {
    return json::custom(key, missing, [&target](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
        if (!v.is_object()) return json::type_mismatch(v, "a map");
        ExtraMap out;
        for (const auto& m : v.members) out[m.key] = json::to_value(m.value);
        target = std::move(out);
        return {};
    });
}

// A member that is a record of its own, read through its own table.
template <record_fields::Tabled M>
Field nested_field(std::string_view key, Missing missing, M& target) {
    return json::custom(key, missing, [&target](const json::Node& v, const json::ReadCtx& ctx) -> json::Read<void> {
        auto r = read_front<M>(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        target = std::move(*r);
        return {};
    });
}

template <typename E, typename R>
Field front_field(const E& e, R& record) {
    auto& target = record.*e.member;
    using M = typename E::Member;
    if constexpr (record_fields::Tabled<M>)
        return nested_field(e.front, e.missing, target);
    else if constexpr (std::is_same_v<M, ExtraMap>)
        return map_field(e.front, e.missing, target);
    else
        return json::field(e.front, target, e.missing);
}

template <record_fields::Tabled R>
json::Read<R> read_front(const json::Node& n, const json::ReadCtx& ctx) {
    R record;
    auto fields =
        std::apply([&](const auto&... e) { return std::array<Field, sizeof...(e)>{front_field(e, record)...}; },
                   record_fields::Table<R>::fields);
    auto ok = json::read_record(n, ctx, {record_fields::Table<R>::name}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return record;
}

}  // namespace

template <record_fields::Tabled R>
Result<R> decode_record(const json::Value& v) {
    return json::read_generic<R>(v,
                                 [](const json::Node& n, const json::ReadCtx& ctx) { return read_front<R>(n, ctx); });
}

template Result<Host> decode_record(const json::Value&);
template Result<SshConfig> decode_record(const json::Value&);
template Result<Identity> decode_record(const json::Value&);
template Result<Group> decode_record(const json::Value&);
template Result<Snippet> decode_record(const json::Value&);
template Result<ClosedTab> decode_record(const json::Value&);

Result<Host> decode_host(const json::Value& v) { return decode_record<Host>(v); }
Result<SshConfig> decode_ssh_config(const json::Value& v) { return decode_record<SshConfig>(v); }
Result<Identity> decode_identity(const json::Value& v) { return decode_record<Identity>(v); }
Result<Group> decode_group(const json::Value& v) { return decode_record<Group>(v); }
Result<Snippet> decode_snippet(const json::Value& v) { return decode_record<Snippet>(v); }
Result<ClosedTab> decode_closed_tab(const json::Value& v) { return decode_record<ClosedTab>(v); }
Result<WireCommandNote> decode_command_note(const json::Value& v) { return WireCommandNote::deserialize_value(v); }

}  // namespace orv
