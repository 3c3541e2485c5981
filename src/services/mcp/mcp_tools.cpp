/*
 * Describes the MCP tools in one table and derives both directions of the protocol from it.
 * build_catalogue() lists the tools with their fields; from these, build_schema() makes the JSON
 * Schema sent to clients, and decode_arguments() checks and normalises what comes back. A caller
 * looks a tool up with find(), then decodes its arguments against the returned entry. Catalogue
 * and schemas are built on first use and then shared read-only. Schema and decoder branch on the
 * same FieldKind, so a new kind has to be added to both base_schema() and decode_field().
 */
#include "services/mcp/mcp_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "services/mcp/mcp_texts.hpp"

namespace orv::mcp_tools {

namespace {

namespace tx = mcp_texts;
using K = FieldKind;

constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kRecordId = "Record id from `list_tmux_sessions`.";
// Starts with a line break because it is appended to a sentence that has none at its end.
constexpr std::string_view kLaunchExclusive = "\nMutually exclusive with the other launch flags and startup_command.";

// A required field, and an optional one the schema gives "default": null.
Field req(std::string_view name, FieldKind kind, std::string_view description) {
    // The two flags are required and default_null, in that order; both are bool, so swapping them
    // would compile.
    return {name, kind, true, false, description};
}
Field opt(std::string_view name, FieldKind kind, std::string_view description) {
    return {name, kind, false, true, description};
}
// Optional without a schema default.
Field opt_plain(std::string_view name, FieldKind kind, std::string_view description) {
    // Null is still accepted for such a field, since field_schema() and decode_arguments() both
    // look at required and not at default_null.
    return {name, kind, false, false, description};
}

// Add and update share field names but not obligations: label and address are required for a new
// host, while an update needs only host_id. The order counts for errors, because decoding stops at
// the first bad field: an add_host call with no arguments reports label, not address.
std::vector<Field> host_fields(bool update) {
    std::vector<Field> f;
    if (update) {
        f.push_back(req("host_id", K::String, "Host id to edit (from `list_hosts`)."));
        f.push_back(opt("label", K::String, "New label. Omit to keep the current one."));
        f.push_back(opt("address", K::String, "New address. Omit to keep the current one."));
        f.push_back(opt("port", K::U16, "New SSH port. Omit to keep the current one."));
        f.push_back(opt("username", K::String, "New SSH username. Omit to keep the current one."));
        f.push_back(opt("tags", K::StringList, "Replacement tag set ([] clears). Omit to keep the current tags."));
        f.push_back(opt("notes", K::String, "New notes (\"\" clears). Omit to keep the current notes."));
        f.push_back(opt("os", K::String, "New OS label (\"\" clears). Omit to keep the current one."));
        f.push_back(opt("startup_commands", K::StartupCommands, tx::kStartupCommandsUpdate));
    } else {
        f.push_back(req("label", K::String, "Display label for the new host (required)."));
        f.push_back(req("address", K::String, "Hostname or IP address (required)."));
        // Defaults named in these descriptions are not applied by decode_arguments(), which
        // delivers null for a field left out.
        f.push_back(opt("port", K::U16, "SSH port. Defaults to 22."));
        f.push_back(opt("username", K::String, "SSH username. Defaults to \"root\"."));
        f.push_back(opt("tags", K::StringList, "Free-form tags."));
        f.push_back(opt("notes", K::String, "Free-form notes."));
        f.push_back(opt("os", K::String, "Operating system label (e.g. \"linux\")."));
        f.push_back(opt("startup_commands", K::StartupCommands, tx::kStartupCommandsAdd));
    }
    return f;
}

std::vector<Field> create_tmux_fields() {
    // Static because Field holds a view of its description: a local string would be destroyed on
    // return and leave the catalogue pointing at freed memory. The literals elsewhere in the table
    // have static storage already.
    static const std::string claude =
        std::string("Install + launch Claude Code in the pane on first attach.") + std::string(kLaunchExclusive);
    static const std::string opencode =
        std::string("Install + launch opencode in the pane on first attach.") + std::string(kLaunchExclusive);
    return {
        req("name", K::String, "Display name for the session record."),
        req("host_id", K::String,
            "Target host id from `list_hosts` (any kind, including\norvantix-mesh / orvantix-vm)."),
        opt_plain("cwd", K::String, "Directory on the host the tmux session starts in (absolute path)."),
        opt_plain("startup_command", K::String,
                  "One command line typed into the pane when the tmux session is\nfirst created (not re-run on later "
                  "attaches). Mutually exclusive\nwith launch_claude / launch_opencode / launch_orvcode (same "
                  "pane\nstdin)."),
        opt_plain("launch_claude", K::Bool, claude),
        opt_plain("launch_opencode", K::Bool, opencode),
        opt_plain("opencode_major", K::U8,
                  "OpenCode major line when launch_opencode is true: 1 (default for new\nrecords, persisted "
                  "explicitly as 1, opencode-ai@1) or 2 (@opencode/cli@2).\nExisting records without this field "
                  "resolve as 2 for compatibility.\nIgnored unless launch_opencode is true."),
        opt_plain("launch_orvcode", K::Bool,
                  "Install + launch OrvCode (@orvantix/orvcode, Orvantix's coding\nagent) in the pane on first attach "
                  "— npm-updated to the newest\nrelease on every session create/rebuild. Mutually exclusive "
                  "with\nthe other launch flags and startup_command."),
        opt_plain("launch_codex", K::Bool,
                  "Install + launch OpenAI's Codex CLI in the pane on first attach,\nstarting it with approvals and "
                  "sandboxing disabled. Mutually\nexclusive with the other launch flags and startup_command."),
        opt_plain("launch_pi", K::Bool, tx::kLaunchPi),
        opt_plain("attach", K::Bool, "Attach right after creating (default false)."),
        opt_plain("background_subagents", K::Bool,
                  "Only meaningful with launch_opencode / launch_orvcode: launch the\nagent with "
                  "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true so it\ncan keep sub-agents running in the "
                  "background (newer builds of both\nagents already default this on). Ignored, and never persisted, "
                  "for\nany other agent."),
        opt_plain("auto_approve_permissions", K::Bool, tx::kAutoApprovePermissions),
        opt_plain("orvcode_beta", K::Bool,
                  "Only meaningful with launch_orvcode: install and update OrvCode from\nits npm beta tag "
                  "(@orvantix/orvcode@beta) instead of the latest\nstable release, so the session dogfoods upcoming "
                  "builds. Ignored,\nand never persisted, for any other agent (the opencode fork\npublishes no beta "
                  "tag)."),
        opt_plain("orvcode_alpha", K::Bool,
                  "OrvCode-only npm alpha channel (@orvantix/orvcode@alpha).\nMutually exclusive with orvcode_beta; "
                  "both absent means stable latest."),
        opt_plain("orvcode_pure_async", K::Bool, tx::kOrvcodePureAsync),
    };
}

// The schema and the decoder both follow this table, so a field added here is at once advertised
// and accepted. A tool listed with {} takes no arguments, and build_schema() gives it no
// properties.
std::vector<Tool> build_catalogue() {
    // Covers the required ports of create_port_forward; update_port_forward uses opt() because
    // there a missing port means keep.
    const auto pf_port = [](std::string_view name, std::string_view d) { return req(name, K::U16, d); };
    std::vector<Tool> t = {
        {"list_hosts", "ListHostsInput", tx::kListHosts, {}},
        {"list_terminals", "ListTerminalsInput", tx::kListTerminals, {}},
        {"open_terminal_tab",
         "OpenTerminalTabInput",
         tx::kOpenTerminalTab,
         {req("host_id", K::String, "Host id from `list_hosts`.")}},
        {"read_terminal_buffer",
         "ReadTerminalBufferInput",
         tx::kReadTerminalBuffer,
         {req("session_id", K::String,
              "session id returned by `open_terminal_tab`, or any active\nterminal tab's session id."),
          opt("lines", K::U32, "How many trailing lines to return (default 200, capped at 5000).")}},
        {"send_keys",
         "SendKeysInput",
         tx::kSendKeys,
         {req("session_id", K::String, "Target terminal session id."), req("text", K::String, tx::kSendKeysText),
          opt("append_newline", K::Bool, tx::kAppendNewline)}},
        {"update_terminal_label",
         "UpdateTerminalLabelInput",
         tx::kUpdateTerminalLabel,
         {req("session_id", K::String, "Target terminal session id (from `list_terminals`)."),
          req("label", K::String,
              "New tab label. An empty string (\"\") clears the custom label and\nthe tab falls back to its "
              "host-derived title.")}},
        {"list_port_forwards", "ListPortForwardsInput", tx::kListPortForwards, {}},
        {"create_port_forward",
         "CreatePortForwardInput",
         tx::kCreatePortForward,
         {req("session_id", K::String,
              "SSH session id of a CONNECTED ssh tab (from `list_terminals`).\nThe tunnel is multiplexed over this "
              "session; local/sftp/opencode\ntabs are rejected."),
          pf_port("local_port",
                  "Local TCP port to bind on 127.0.0.1 (1-65535). Must not already be\nheld by another active "
                  "forward."),
          req("remote_host", K::String,
              "Target host, resolved FROM the remote server (so \"localhost\" means\nthe SSH server itself)."),
          pf_port("remote_port", "Target port on `remote_host` (1-65535).")}},
        {"update_port_forward",
         "UpdatePortForwardInput",
         tx::kUpdatePortForward,
         {req("forward_id", K::String, "id of the forward to modify (from `list_port_forwards`)."),
          opt("local_port", K::U16, "New local bind port (1-65535). Omit to keep the current one."),
          opt("remote_host", K::String, "New remote host. Omit to keep the current one."),
          opt("remote_port", K::U16, "New remote port (1-65535). Omit to keep the current one.")}},
        {"delete_port_forward",
         "DeletePortForwardInput",
         tx::kDeletePortForward,
         {req("forward_id", K::String, "id of the forward to stop (from `list_port_forwards`).")}},
        {"add_host", "AddHostInput", tx::kAddHost, host_fields(false)},
        {"update_host", "UpdateHostInput", tx::kUpdateHost, host_fields(true)},
        {"delete_host",
         "DeleteHostInput",
         tx::kDeleteHost,
         {req("host_id", K::String, "Host id to delete (from `list_hosts`).")}},
        {"list_tmux_sessions", "ListTmuxSessionsInput", tx::kListTmuxSessions, {}},
        {"attach_tmux_session",
         "AttachTmuxSessionInput",
         tx::kAttachTmuxSession,
         {req("record_id", K::String, kRecordId)}},
        {"create_tmux_session", "CreateTmuxSessionInput", tx::kCreateTmuxSession, create_tmux_fields()},
        {"rename_tmux_session",
         "RenameTmuxSessionInput",
         tx::kRenameTmuxSession,
         {req("record_id", K::String, kRecordId), req("name", K::String, "New display name for the record.")}},
        {"delete_tmux_session",
         "DeleteTmuxSessionInput",
         tx::kDeleteTmuxSession,
         {req("record_id", K::String, kRecordId)}},
    };
    // Sorting makes the order of list_result() independent of the grouping above: add_host comes
    // first and update_terminal_label last. It happens before the vector is published, as later
    // moves would invalidate pointers from find().
    std::sort(t.begin(), t.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
    return t;
}

// max is read only when has_max is set, which is why the U32 case can pass 0. A U16 field gives
// type integer, format uint16, minimum 0 and maximum 65535.
json::Value integer_schema(std::string_view format, std::uint64_t max, bool has_max) {
    json::Value s = {{"type", "integer"}, {"format", format}, {"minimum", 0}};
    if (has_max) s["maximum"] = max;
    return s;
}

json::Value base_schema(FieldKind kind) {
    switch (kind) {
        case K::String:
            return {{"type", "string"}};
        case K::Bool:
            return {{"type", "boolean"}};
        case K::U8:
            return integer_schema("uint8", 255, true);
        case K::U16:
            return integer_schema("uint16", 65535, true);
        case K::U32:
            return integer_schema("uint32", 0, false);
        case K::StringList:
            return {{"type", "array"}, {"items", {{"type", "string"}}}};
        case K::StartupCommands:
            // The reference resolves only if the enclosing schema has a $defs entry of this name,
            // which build_schema() adds.
            return {{"type", "array"}, {"items", {{"$ref", "#/$defs/McpStartupCommand"}}}};
    }
    return json::Value::object();
}

json::Value field_schema(const Field& f) {
    auto s = base_schema(f.kind);
    // Turns "integer" into ["integer", "null"] for an optional port. The other keywords can stay,
    // since minimum and maximum apply to numbers only and items to arrays only, so null still
    // validates.
    if (!f.required) s["type"] = json::Value::array({s["type"], "null"});
    if (f.default_null) s["default"] = nullptr;
    s["description"] = f.description;
    return s;
}

// Mirrors decode_startup_command() by hand: command is required, name falls back to "" and may not
// be null, singleton may be null or absent. A change to one has to be made in the other.
json::Value startup_command_schema() {
    return {{"description", tx::kStartupCommand},
            {"type", "object"},
            {"properties",
             {{"name",
               {{"type", "string"},
                {"default", ""},
                {"description", "Display name for the command (optional, may be empty)."}}},
              {"command", {{"type", "string"}, {"description", "Shell command run after the session shell is ready."}}},
              {"singleton", {{"type", json::Value::array({"boolean", "null"})}, {"description", tx::kSingleton}}}}},
            {"required", json::Value::array({"command"})}};
}

json::Value build_schema(const Tool& t) {
    json::Value s = {{"$schema", kSchemaDialect}, {"title", t.input_type}, {"type", "object"}};
    // The schema of a tool without fields ends here as a bare object type, with neither properties
    // nor required.
    if (t.fields.empty()) return s;
    json::Value props = json::Value::object();
    json::Value required = json::Value::array();
    bool refs = false;
    for (const auto& f : t.fields) {
        props[std::string(f.name)] = field_schema(f);
        if (f.required) required.push_back(f.name);
        // Stays true once a startup-command list is seen, so the definition is added once, and
        // only for tools that refer to it.
        refs = refs || f.kind == K::StartupCommands;
    }
    s["properties"] = std::move(props);
    if (!required.empty()) s["required"] = std::move(required);
    if (refs) s["$defs"] = {{"McpStartupCommand", startup_command_schema()}};
    return s;
}

// Checks the type alone; an empty string passes, which update_host relies on to clear notes or os.
Result<json::Value> decode_string(const json::Value& v) {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    return v;
}

// Decodes at the field's own width and wraps the result again, so callers get a number that was
// read as T and errors keep the wording of json::decode.
template <typename T>
Result<json::Value> decode_integer(const json::Value& v) {
    auto r = json::decode<T>(v);
    if (!r) return fail(r.error());
    return json::Value(*r);
}

// Builds a fresh object from the known keys, so unknown ones are dropped and name is present in
// every result. {"command": "ls", "singleton": null} becomes {"name": "", "command": "ls"}.
Result<json::Value> decode_startup_command(const json::Value& v) {
    if (!v.is_object()) return fail(json::invalid_type(v, "struct McpStartupCommand"));
    json::Value out = {{"name", ""}};
    if (auto it = v.find("name"); it != v.end()) {
        if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
        out["name"] = *it;
    }
    auto cmd = v.find("command");
    if (cmd == v.end()) return fail(std::string("missing field `command`"));
    if (!cmd->is_string()) return fail(json::invalid_type(*cmd, "a string"));
    out["command"] = *cmd;
    // Null is treated as absent and leaves the key out; writing false instead would merge two of
    // the three states that kSingleton promises to keep apart.
    if (auto it = v.find("singleton"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
        out["singleton"] = *it;
    }
    return out;
}

// One bad item rejects the whole list, so a caller does not get a partial one. An empty array is
// valid and stays distinct from the null of an omitted field. Null items fail in both modes.
Result<json::Value> decode_list(const json::Value& v, bool commands) {
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    json::Value out = json::Value::array();
    for (const auto& item : v) {
        auto r = commands ? decode_startup_command(item) : decode_string(item);
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Null arrives here only for a required field, since decode_arguments() settles the optional case
// first; each kind then reports it as a type error.
Result<json::Value> decode_field(const Field& f, const json::Value& v) {
    switch (f.kind) {
        case K::String:
            return decode_string(v);
        case K::Bool:
            if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
            return v;
        case K::U8:
            return decode_integer<std::uint8_t>(v);
        case K::U16:
            return decode_integer<std::uint16_t>(v);
        case K::U32:
            return decode_integer<std::uint32_t>(v);
        case K::StringList:
            return decode_list(v, false);
        case K::StartupCommands:
            return decode_list(v, true);
    }
    // Reached only by a kind without a case above.
    return fail(std::string("unknown field kind"));
}

}  // namespace

// Built on the first call, with initialisation that the language makes thread-safe, and not
// modified afterwards. References and pointers into it therefore hold for the rest of the program.
const std::vector<Tool>& catalogue() {
    static const std::vector<Tool> tools = build_catalogue();
    return tools;
}

// Exact, case-sensitive match by a linear scan. The result points into the catalogue and is not
// owned by the caller; null means that there is no tool of that name.
const Tool* find(std::string_view name) {
    for (const auto& t : catalogue())
        if (t.name == name) return &t;
    return nullptr;
}

const json::Value& input_schema(const Tool& tool) {
    // All schemas are built together on first use. The keys are views of names belonging to the
    // catalogue, which is not changed after it is built, so they do not dangle.
    static const std::map<std::string_view, json::Value> schemas = [] {
        std::map<std::string_view, json::Value> m;
        for (const auto& t : catalogue()) m[t.name] = build_schema(t);
        return m;
    }();
    // Lookup goes by name, so a copied Tool works too, but a name outside the catalogue makes at()
    // throw std::out_of_range.
    return schemas.at(tool.name);
}

json::Value definition(const Tool& tool) {
    return {{"name", tool.name}, {"description", tool.description}, {"inputSchema", input_schema(tool)}};
}

// Shapes the answer to a tools/list request, in the catalogue's alphabetical order and with all
// tools in one page. The object is assembled anew on each call, while the schemas in it are copied
// from the cached ones.
json::Value list_result() {
    json::Value tools = json::Value::array();
    for (const auto& t : catalogue()) tools.push_back(definition(t));
    return {{"tools", std::move(tools)}};
}

// The result has a key for every field of the tool, so later code can read any of them without
// testing for presence. read_terminal_buffer with {"session_id": "s1"} gives session_id "s1" and
// lines null. Unknown arguments are ignored, and the first failing field ends the decoding.
Result<json::Value> decode_arguments(const Tool& tool, const json::Value& arguments) {
    // Null counts as no arguments at all, which is enough for the list tools; a tool with a
    // required field then fails below with a missing-field message.
    if (!arguments.is_null() && !arguments.is_object())
        return fail(json::invalid_type(arguments, fmt::format("struct {}", tool.input_type)));
    json::Value out = json::Value::object();
    for (const auto& f : tool.fields) {
        // Points into arguments to avoid a copy, and stays null when the key is absent.
        const json::Value* v = nullptr;
        if (arguments.is_object())
            if (auto it = arguments.find(f.name); it != arguments.end()) v = &*it;
        if (!v && f.required) return fail(fmt::format("missing field `{}`", f.name));
        // For an optional field, absent and null become the same null. A required field sent as
        // null goes on to decode_field() and fails there on its type, not as missing.
        if (!v || (v->is_null() && !f.required)) {
            out[std::string(f.name)] = nullptr;
            continue;
        }
        auto r = decode_field(f, *v);
        if (!r) return fail(r.error());
        out[std::string(f.name)] = std::move(*r);
    }
    return out;
}

std::string_view instructions() { return mcp_texts::kInstructions; }

}  // namespace orv::mcp_tools
