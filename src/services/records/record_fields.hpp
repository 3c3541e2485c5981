// One table per record: each field once, with its member, its front-end key (camelCase), its sync form's key
// (snake_case), what a missing front-end key means, its column in the local table and how that column holds
// it. The front-end JSON form, the front-end decoding, the rows of the local database and the copies to and
// from the sync form (matched by the wire key; see sync_wire_fields.hpp) are all driven from these tables.
//
// The table order is the front-end field order: the order of an Ordered front-end object, of the array
// form, and of the check for missing keys. Stored rows follow it too, unless the entries say where their
// column stands in the row (the host's row keeps the order its columns were added in; its SSH
// configuration's columns stand inside that row).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "services/records/records.hpp"

namespace orv::record_fields {

using json::Missing;

// How an absent optional member appears in the front-end form.
enum class Absent : std::uint8_t { Null, Omit };

// How a member is held in the local table.
enum class Column : std::uint8_t {
    None,        // no column of its own
    Plain,       // text or integer as the member's type; NULL gives none for an optional member
    Low32,       // an integer column whose low 32 bits are the value
    OrDefault,   // NULL keeps the member's default
    JsonList,    // a JSON array of texts; NULL or anything else reads as empty
    JsonObject,  // a JSON object; NULL or anything else reads as empty; stored as NULL when empty
    JsonAny,     // any JSON text; NULL or unreadable text gives none
    Nested,      // the member's own table gives its columns
};

template <typename R, typename M, Column K>
struct Entry {
    using Record = R;
    using Member = M;
    static constexpr Column kind = K;

    M R::*member;
    std::string_view front;        // the front-end key
    std::string_view wire;         // the sync form's key; empty when the record does not travel with it
    Missing missing;               // a missing front-end key: refused, none, or the member's default
    std::string_view column = {};  // the column; empty for None and Nested
    int at = -1;                   // the column's place in the stored row; -1: the table order
};

template <Column K = Column::Plain, typename R, typename M>
constexpr Entry<R, M, K> field(M R::*member, std::string_view front, std::string_view wire, Missing missing,
                               std::string_view column = {}, int at = -1) {
    return Entry<R, M, K>{member, front, wire, missing, column, at};
}

// Specialised per record: `name` (as errors name the record), `absent`, `fields` (a tuple of entries) and,
// where a record has one, `after_row(R&)` for what a stored row implies beyond its columns.
template <typename R>
struct Table;

template <typename M>
concept Tabled = requires {
    Table<M>::fields;
};

template <>
struct Table<SshConfig> {
    static constexpr std::string_view name = "struct SshConfig";
    static constexpr Absent absent = Absent::Null;
    static constexpr auto fields = std::tuple{
        // Not stored: the host's port is the connection's port.
        field<Column::None>(&SshConfig::port, "port", "port", Missing::Required),
        field(&SshConfig::username, "username", "username", Missing::Required, "ssh_username", 6),
        field(&SshConfig::password, "password", "password", Missing::Optional, "ssh_password", 7),
        field(&SshConfig::private_key, "privateKey", "private_key", Missing::Optional, "ssh_private_key", 8),
        field(&SshConfig::passphrase, "passphrase", "passphrase", Missing::Optional, "ssh_passphrase", 9),
        field<Column::Low32>(&SshConfig::keepalive_interval, "keepaliveInterval", "keepalive_interval",
                             Missing::Optional, "ssh_keepalive", 10),
    };
};

template <>
struct Table<Host> {
    static constexpr std::string_view name = "struct Host";
    static constexpr Absent absent = Absent::Null;
    static constexpr auto fields = std::tuple{
        field(&Host::id, "id", "id", Missing::Required, "id", 0),
        field(&Host::label, "label", "label", Missing::Required, "label", 1),
        field(&Host::address, "address", "address", Missing::Required, "address", 2),
        field<Column::Low32>(&Host::port, "port", "port", Missing::Required, "port", 3),
        field(&Host::group_id, "groupId", "group_id", Missing::Optional, "group_id", 4),
        field(&Host::identity_id, "identityId", "identity_id", Missing::Optional, "identity_id", 5),
        field<Column::JsonList>(&Host::tags, "tags", "tags", Missing::Default, "tags", 11),
        field(&Host::notes, "notes", "notes", Missing::Optional, "notes", 12),
        field(&Host::os, "os", "os", Missing::Optional, "os", 21),
        field(&Host::startup_snippet_id, "startupSnippetId", "startup_snippet_id", Missing::Optional,
              "startup_snippet_id", 15),
        field(&Host::startup_command, "startupCommand", "startup_command", Missing::Default, "startup_command", 19),
        field<Column::Nested>(&Host::ssh_config, "sshConfig", "ssh_config", Missing::Required),
        field(&Host::created_at, "createdAt", "", Missing::Required, "created_at", 13),
        field(&Host::updated_at, "updatedAt", "updated_at", Missing::Required, "updated_at", 14),
        field<Column::OrDefault>(&Host::vault_protected, "vaultProtected", "", Missing::Default, "vault_protected", 16),
        // Not stored: follows from the stored credentials (see after_row).
        field<Column::None>(&Host::credentials_locked, "credentialsLocked", "", Missing::Default),
        field<Column::OrDefault>(&Host::host_type, "hostType", "", Missing::Default, "host_type", 17),
        field<Column::OrDefault>(&Host::sync_status, "syncStatus", "", Missing::Default, "sync_status", 18),
        field<Column::JsonObject>(&Host::extra, "extra", "extra", Missing::Default, "extra", 20),
    };
    static void after_row(Host& h) {
        h.ssh_config.port = h.port;
        const auto& s = h.ssh_config;
        h.credentials_locked = is_sealed(s.password) || is_sealed(s.private_key) || is_sealed(s.passphrase);
    }
};

template <>
struct Table<Identity> {
    static constexpr std::string_view name = "struct Identity";
    static constexpr Absent absent = Absent::Null;
    static constexpr auto fields = std::tuple{
        field(&Identity::id, "id", "id", Missing::Required, "id"),
        field(&Identity::label, "label", "label", Missing::Required, "label"),
        field(&Identity::username, "username", "username", Missing::Required, "username"),
        field(&Identity::password, "password", "password", Missing::Optional, "password"),
        field(&Identity::private_key, "privateKey", "private_key", Missing::Optional, "private_key"),
        field(&Identity::passphrase, "passphrase", "passphrase", Missing::Optional, "passphrase"),
        field(&Identity::created_at, "createdAt", "", Missing::Required, "created_at"),
        field(&Identity::updated_at, "updatedAt", "updated_at", Missing::Required, "updated_at"),
    };
};

template <>
struct Table<Group> {
    static constexpr std::string_view name = "struct Group";
    static constexpr Absent absent = Absent::Null;
    static constexpr auto fields = std::tuple{
        field(&Group::id, "id", "id", Missing::Required, "id"),
        field(&Group::label, "label", "label", Missing::Required, "label"),
        field(&Group::parent_id, "parentId", "parent_id", Missing::Optional, "parent_id"),
        field(&Group::color, "color", "color", Missing::Optional, "color"),
        field(&Group::icon, "icon", "icon", Missing::Optional, "icon"),
        field(&Group::created_at, "createdAt", "", Missing::Required, "created_at"),
        field(&Group::updated_at, "updatedAt", "updated_at", Missing::Required, "updated_at"),
    };
};

template <>
struct Table<Snippet> {
    static constexpr std::string_view name = "struct Snippet";
    static constexpr Absent absent = Absent::Null;
    static constexpr auto fields = std::tuple{
        field(&Snippet::id, "id", "id", Missing::Required, "id"),
        field(&Snippet::label, "label", "label", Missing::Required, "label"),
        field(&Snippet::command, "command", "command", Missing::Required, "command"),
        field(&Snippet::description, "description", "description", Missing::Optional, "description"),
        field(&Snippet::group_id, "groupId", "group_id", Missing::Optional, "group_id"),
        field(&Snippet::package_id, "packageId", "package_id", Missing::Optional, "package_id"),
        field<Column::JsonList>(&Snippet::target_hosts, "targetHosts", "target_host_ids", Missing::Default,
                                "target_host_ids"),
        field(&Snippet::created_at, "createdAt", "", Missing::Required, "created_at"),
        field(&Snippet::updated_at, "updatedAt", "updated_at", Missing::Required, "updated_at"),
    };
};

template <>
struct Table<ClosedTab> {
    static constexpr std::string_view name = "struct ClosedTab";
    static constexpr Absent absent = Absent::Omit;
    static constexpr auto fields = std::tuple{
        field(&ClosedTab::id, "id", "", Missing::Required, "id"),
        field(&ClosedTab::type, "type", "", Missing::Required, "type"),
        field(&ClosedTab::label, "label", "", Missing::Required, "label"),
        field(&ClosedTab::cwd, "cwd", "", Missing::Optional, "cwd"),
        field(&ClosedTab::host_id, "hostId", "", Missing::Optional, "host_id"),
        field(&ClosedTab::host_address, "hostAddress", "", Missing::Optional, "host_address"),
        field(&ClosedTab::host_port, "hostPort", "", Missing::Optional, "host_port"),
        field(&ClosedTab::tab_color, "tabColor", "", Missing::Optional, "tab_color"),
        field(&ClosedTab::closed_at, "closedAt", "", Missing::Required, "closed_at"),
        // Any JSON value, JSON null included.
        field<Column::JsonAny>(&ClosedTab::extra, "extra", "", Missing::Optional, "extra"),
    };
};

template <>
struct Table<OpencodeWorkspace> {
    static constexpr std::string_view name = "struct OpencodeWorkspace";
    static constexpr Absent absent = Absent::Omit;
    static constexpr auto fields = std::tuple{
        field(&OpencodeWorkspace::id, "id", "", Missing::Required, "id"),
        field(&OpencodeWorkspace::label, "label", "", Missing::Required, "label"),
        field(&OpencodeWorkspace::path, "path", "", Missing::Required, "path"),
        field(&OpencodeWorkspace::settings_json, "settingsJson", "", Missing::Optional, "settings_json"),
        field(&OpencodeWorkspace::created_at, "createdAt", "", Missing::Required, "created_at"),
        field(&OpencodeWorkspace::last_used_at, "lastUsedAt", "", Missing::Optional, "last_used_at"),
    };
};

// Calls `f` with every entry of R's table, in table order.
template <typename R, typename F>
void for_each(F&& f) {
    std::apply([&](const auto&... e) { (f(e), ...); }, Table<R>::fields);
}

template <typename M>
inline constexpr bool is_optional = false;
template <typename M>
inline constexpr bool is_optional<std::optional<M>> = true;

// ---- The front-end form --------------------------------------------------------------------------------

template <typename J, Tabled R>
J front_object(const R& record);

template <typename J, typename M>
void put_front(J& out, std::string_view key, const M& value, Absent absent) {
    if constexpr (is_optional<M>) {
        if (value)
            put_front(out, key, *value, absent);
        else if (absent == Absent::Null)
            out[std::string(key)] = nullptr;
    } else if constexpr (Tabled<M>) {
        out[std::string(key)] = front_object<J>(value);
    } else {
        out[std::string(key)] = J(value);
    }
}

// The record as the front end receives it: J is json::Value (keys sorted) or json::Ordered (table order).
template <typename J, Tabled R>
J front_object(const R& record) {
    J out = J::object();
    for_each<R>([&](const auto& e) { put_front(out, e.front, record.*e.member, Table<R>::absent); });
    return out;
}

}  // namespace orv::record_fields
