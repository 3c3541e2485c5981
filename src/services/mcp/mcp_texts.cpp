/*
 * Holds the prose that agents read about the MCP tools, as string views over literals with static
 * storage. mcp_tools.cpp returns kInstructions through instructions(), gives each catalogue entry
 * one description, and puts the remaining texts into input schemas, which reach the client through
 * list_result(). Rewording changes what agents are told but not what decode_arguments accepts, so
 * names, defaults and limits quoted here must be kept in step with the field tables by hand. The
 * header include also matters for linkage: without its extern declarations these namespace-scope
 * constants would be private to this translation unit.
 */
#include "services/mcp/mcp_texts.hpp"

namespace orv::mcp_texts {

const std::string_view kInstructions =
    "Tools for inspecting and driving the OrvTerminal app. Discovery: list_hosts returns the user's saved host "
    "registry (for opening new tabs against known servers); list_terminals returns the currently open terminal "
    "tabs (for acting on tabs the user already opened by hand). Acting: open_terminal_tab spawns a new tab from a "
    "saved host; read_terminal_buffer reads a tab's scrollback by session_id; send_keys types into a tab, and "
    "each send_keys call asks the user for explicit approval; update_terminal_label renames an open tab by "
    "session_id (silent, no approval — an empty label clears the custom title; for renaming a SAVED host use "
    "update_host). Port forwarding: list_port_forwards shows the active local (-L) tunnels; create_port_forward, "
    "update_port_forward and delete_port_forward manage them on a connected ssh session (each mutation asks the "
    "user for approval, same gate as send_keys). Forwards are runtime-only and bound to a live SSH session — they "
    "are not persisted across restarts. Host registry: add_host, update_host and delete_host manage the saved "
    "hosts that list_hosts returns, including startup_commands (commands run automatically on connect — e.g. "
    "attach a tmux session). Entries are credential-less over MCP: the user supplies a password or key in the "
    "app's own UI, stored credentials are never readable or writable here, and entries persist to the local DB + "
    "cloud sync. add_host and update_host ask for approval behind the same gate as send_keys; delete_host ALWAYS "
    "asks, even when auto-approve is on. Mesh devices appear in list_hosts by themselves, as kind "
    "\"orvantix-mesh\", once they join the mesh: never add_host a copy of one; use update_host on the mesh entry "
    "(label/tags/startup_commands only) and open_terminal_tab with its id to connect through the mesh. Managed "
    "tmux sessions: list_tmux_sessions, attach_tmux_session, create_tmux_session, rename_tmux_session and "
    "delete_tmux_session manage the sidebar's Sessions section, cloud-synced records of tmux sessions on hosts. "
    "Prefer these over hand-rolling tmux through send_keys when the user talks about their saved sessions: "
    "attaching reuses an existing tab instead of duplicating it, runs the record's bootstrap and works on every "
    "host kind, mesh devices and cloud machines included. Never rename a record's tmux session on the host "
    "through send_keys, because the record keys on the tmux name. Creating and renaming ask for approval; "
    "deleting always asks. The ovx_auth consent flag is never settable over MCP. Driving a shell with send_keys "
    "and read_terminal_buffer: (1) Read before you send. Always read the buffer first to learn the tab's state: "
    "whether a command is still running, which prompt shows (a normal PS1, or a PS2, dquote> or heredoc> "
    "continuation prompt, which means an earlier line is unfinished), and whether the shell is already inside "
    "tmux or screen; read again after sending to verify the effect. (2) The shell side does NOT interpret "
    "escapes. The text argument is sent verbatim, so \\n, \\t and \\^U arrive as those literal characters, not "
    "as newline, tab or Ctrl-U. Write a control key in text as a JSON unicode escape, because a bare control byte "
    "is invalid JSON: Ctrl-C = \\u0003, Ctrl-D = \\u0004, Ctrl-U = \\u0015, Ctrl-L = \\u000c, ESC = \\u001b, Tab "
    "= \\u0009. Press Enter with append_newline true rather than by embedding a newline: that sends the real "
    "Enter byte (carriage return), which submits in shells and full-screen programs alike. (3) Drive tmux/screen "
    "either way, both work: tmux <subcommand> command-line calls (split-window -h, select-layout tiled, "
    "send-keys -t with a pane, detach-client) do not depend on the prefix key and are preferred for layout and "
    "window operations; or prefix key chords, the prefix byte followed by the key (default prefix Ctrl-b = "
    "\\u0002, for example detach with \\u0002d). Fall back to the CLI route if the user remapped the prefix. Join "
    "separate tmux processes with the shell's ; (tmux a ; tmux b); commands chained inside ONE tmux invocation "
    "use tmux's \\; (tmux a \\; b). (4) Recover before continuing. When a stray quote, backtick or partial "
    "command has left the shell in a continuation prompt or stuck, send Ctrl-C (\\u0003) once or twice, then "
    "read the buffer to confirm a clean PS1 before sending anything else. Never pile more input onto a polluted "
    "line. (5) Full-screen TUIs (vim, htop, claude, opencode, fzf) work with the same two tools. Typing a "
    "message and pressing Enter is ONE send_keys call: the text plus append_newline true. Verify the submit by "
    "re-reading the buffer for the program's own reaction (the line echoed into its transcript, a busy or "
    "thinking indicator); text still shown in the input box means it did not send. There is no PS1 inside a "
    "TUI, so the program's own interface is the readiness signal: wait for its input prompt before typing, and "
    "clear an ambiguous state with ESC (\\u001b) or Ctrl-C (\\u0003) before retrying. (6) Don't over-ask. When "
    "the request can be met directly in the current environment (for example the user is already inside tmux "
    "and wants more panes), act; ask the user only when a choice is genuinely ambiguous, irreversible, or "
    "destructive.";

// The fields behind this text come from host_fields(false). The port default is only told here:
// decode_arguments passes an omitted port on as null, so 22 has to be filled in after decoding.
// The shape [{name?, command}] matches decode_startup_command, which stores "" for a missing name
// but rejects an entry without a command.
const std::string_view kAddHost =
    "Save a new SSH host in OrvTerminal's host registry. Required: label and address. Optional: port (default "
    "22), username, tags, notes, os, and startup_commands as [{name?, command}] — commands run automatically "
    "after the session shell is ready, the first one on a plain connect (e.g. [{\"name\": \"dev session\", "
    "\"command\": \"tmux attach -t dev || tmux new -s dev\"}]). NOT for Orvantix Mesh devices: mesh nodes appear "
    "in list_hosts (kind \"orvantix-mesh\") once they join the mesh, and a manually added copy of a mesh address "
    "connects directly, not through the mesh, and times out; attach startup commands to the mesh entry with "
    "update_host instead. The entry is created without credentials: connecting to it fails with \"No "
    "authentication method provided\" until the user picks a password or key in the host editor, so after "
    "add_host tell the user to do that and do not retry the connection. Persisted to the local database and "
    "synced to the user's other devices. The user is prompted to approve (same gate as send_keys). Returns { "
    "created: true, host_id }, usable with open_terminal_tab, or { created: false, reason } on denial.";

// The single argument is a record id, not a host or session id, hence the pointer to
// list_tmux_sessions. The call has two outcomes with the same result shape, a focused existing tab
// or a new one, and reused is what lets an agent tell a session that may already have work in it
// from a fresh tab.
const std::string_view kAttachTmuxSession =
    "Open (or focus) the terminal tab for a managed tmux session record, by record_id from list_tmux_sessions. "
    "If a tab for the record already exists it is focused and returned instead of opening a duplicate (a dead "
    "tab is reconnected in place); reused:true tells you that happened. Otherwise the host is connected through "
    "the same path as open_terminal_tab (mesh routing, and a fresh address and key for cloud machines; a machine "
    "known to be stopped is rejected — ask the user to start it), the record's bootstrap runs over an SSH exec "
    "channel (it installs tmux if missing; on the first attach it creates the session in its cwd and types its "
    "startup command or launches its agent), and the tab attaches. Returns { session_id, reused, tmux_name }; "
    "the session id works with read_terminal_buffer and send_keys.";

const std::string_view kCreatePortForward =
    "Create a local port forward (SSH -L) on a connected SSH tab: binds 127.0.0.1:<local_port> and tunnels every "
    "connection to <remote_host>:<remote_port> as reached FROM the remote server, multiplexed over the live SSH "
    "session. session_id must be that of a CONNECTED ssh tab from list_terminals (local, sftp and opencode tabs "
    "cannot tunnel). remote_host is resolved on the remote side, so \"localhost\" means the SSH server itself. "
    "The user is prompted to approve (same gate as send_keys). Returns { created: true, forward } with the "
    "generated forward id, or { created: false, reason } if the user denies.";

// Exclusivity is stated in prose because neither the schema nor decode_arguments expresses it:
// fields are decoded one by one, so launch_pi true together with a startup_command decodes without
// an error. The same goes for switches that count for one agent only. ovx_auth has no entry in
// create_tmux_fields(), and decoding copies table fields only, so passing it leaves no trace in
// the decoded arguments.
const std::string_view kCreateTmuxSession =
    "Create a new managed tmux session record, optionally attaching right away (attach:true). Required: name "
    "(display name) and host_id (from list_hosts, any kind: ssh, local, orvantix-mesh, orvantix-vm). Optional: cwd "
    "(the directory on the host where the tmux session starts), startup_command (one line typed into the pane "
    "when the tmux session is first created), and the flags launch_claude, launch_opencode, launch_orvcode, "
    "launch_codex and launch_pi, each of which installs and launches that coding agent in the pane on the first "
    "attach: orvcode is Orvantix's own coding agent, updated from npm to the newest release on every create or "
    "rebuild; codex is OpenAI's Codex CLI, started with approvals and sandboxing disabled; pi is the pi coding "
    "agent (pi.dev), installed from npm and launched with its conversation-archiver package. startup_command and "
    "the five launch flags are ALL mutually exclusive with each other — they share the pane's stdin, so supply "
    "at most one. background_subagents and auto_approve_permissions are extra switches for the opencode family "
    "only (honoured with launch_opencode or launch_orvcode, ignored otherwise): the first launches the agent with "
    "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true so that it can keep sub-agents running in the background, "
    "the second starts it in its auto permission mode (--auto) so that an unattended pane never stalls on a "
    "permission prompt. orvcode_beta, for launch_orvcode only, installs and updates OrvCode from its npm beta tag "
    "(@orvantix/orvcode@beta) instead of the latest stable release, so the session runs upcoming builds; every "
    "other agent ignores it. orvcode_pure_async, for launch_orvcode only, launches OrvCode with "
    "ORVCODE_PURE_ASYNC=1 so that the session starts in pure async mode (every bash and sub-agent task call runs "
    "in the background and reports back when done); it is only a default the user can turn off inside OrvCode "
    "(Ctrl+P), older builds ignore it, and every other agent ignores the flag. The record syncs to the user's "
    "other devices. The user is prompted to approve (as for add_host and send_keys). ovx_auth (delivery of the "
    "account's token to the remote opencode, orvcode or pi) can NOT be enabled here: it needs the user's explicit "
    "trust confirmation in the app's own dialog — point the user at the sidebar's session editor. Returns { "
    "created: true, record_id, tmux_name, session_id? (when the attach landed), attach_skipped? (why the attach "
    "part did not happen; the record still exists) } or { created: false, reason } on denial.";

// The input is host_id alone, with no argument by which an agent could confirm for the user, so
// the text announces the dialog in advance. Denial is described as an ordinary result with a
// reason, which tells the agent that deleted: false is an answer and not a failed call to repeat.
const std::string_view kDeleteHost =
    "Delete a saved host from the registry by host_id (from list_hosts). Destructive: the deletion also syncs to "
    "the user's other devices. The user is ALWAYS asked to confirm — this tool ignores the auto-approve toggle "
    "that covers send_keys/port-forward/add/update. Orvantix Mesh entries cannot be deleted (they exist while the "
    "device is on the mesh). Open tabs connected to the host are not affected. Returns { deleted: true } or { "
    "deleted: false, reason } on denial.";

// Because a repeat also resolves successfully, deleted: true means that the forward is gone, not
// that this particular call stopped it. An agent that lost the first reply can therefore repeat
// the call without listing the forwards again.
const std::string_view kDeletePortForward =
    "Stop and remove a local port forward by forward_id (from list_port_forwards), releasing the local 127.0.0.1 "
    "port it bound. The user is prompted to approve (same gate as send_keys). Idempotent on the backend: a "
    "missing/already-stopped forward still resolves successfully. Returns { deleted: true } or { deleted: false, "
    "reason } on denial.";

// Record and remote session are separate, so ending both takes two steps: this call and a tmux
// command through send_keys. The tmux_name needed for the second step is part of the record, so an
// agent has to note it from list_tmux_sessions before the record is deleted.
const std::string_view kDeleteTmuxSession =
    "Delete a managed tmux session record by record_id (from list_tmux_sessions). Removes only the RECORD: the "
    "tmux session on the host keeps running and any open tab stays open (detach or kill it through send_keys "
    "separately if the user asks). The deletion syncs to the user's other devices, so the user is ALWAYS asked "
    "to confirm; this tool ignores the auto-approve toggle. Returns { deleted: true } or { deleted: false, reason "
    "}.";

// This is the source of host_id for open_terminal_tab, update_host, delete_host and
// create_tmux_session. The kind values are quoted exactly because an agent has to branch on them:
// a mesh entry takes a limited update_host and no delete_host, and a cloud machine takes neither.
const std::string_view kListHosts =
    "List every host the user currently sees in OrvTerminal's host list. Each row: the host id (for the other "
    "tools), label, address, port, kind (\"ssh\", \"local\", \"orvantix-mesh\" or \"orvantix-vm\"), the user's "
    "tags, notes and os, startup_commands (run automatically after connect; the first one on a plain connect), "
    "for mesh entries the flags is_mesh_self and is_mesh_mobile (don't open a tab to either — self is this "
    "machine, mobile peers take no inbound SSH), and for cloud-machine entries a vm_status field (\"running\", "
    "\"stopped\", ...). Mesh entries reflect the devices currently on the mesh; a device that left the mesh "
    "disappears from the list, exactly like the sidebar. Cloud-machine entries are the signed-in account's "
    "hosted machines: their IP address and SSH key change across machine restarts, so the address shown is "
    "informational and may be stale (never re-save it with add_host or dial it yourself); open_terminal_tab "
    "resolves the current address at open time. They are read-only for update_host and delete_host. Credentials "
    "are never returned.";

// The result and the inputs use different names for the same ids, so the text spells out the
// mapping. A row with id "f1" is deleted with {"forward_id": "f1"}; sending {"id": "f1"} fails
// with missing field `forward_id`, since decode_arguments ignores keys that are not in the tool's
// table. Likewise ssh_id here is what create_port_forward calls session_id.
const std::string_view kListPortForwards =
    "List the active local port forwards (SSH -L tunnels) the app currently holds. Each row: id (for "
    "update_port_forward and delete_port_forward), ssh_id (the SSH session id from list_terminals that the "
    "tunnel is multiplexed over), forward_type (\"local\"), local_port (bound on 127.0.0.1), remote_host, "
    "remote_port and status (\"active\" or \"error\"). Stopped forwards are omitted. Port forwards are "
    "runtime-only: they live on a connected SSH session, are torn down when that tab closes and are not kept "
    "across restarts.";

// The session ids go to read_terminal_buffer, send_keys, update_terminal_label and
// create_port_forward, the last of which takes ssh tabs only, so kind has to be looked at first.
// The contrast with list_hosts is needed because host ids and session ids are both plain strings
// in the schemas, which cannot catch one passed for the other.
const std::string_view kListTerminals =
    "List every terminal tab the user currently has open (not the saved-host registry — for that use "
    "list_hosts). One row per tab with session_id, kind (\"ssh\" or \"local\"), is_opencode (true for the "
    "opencode terminal program the app itself runs in a tab, which you should not generally target), label, "
    "host_address and host_port (for ssh tabs), status, and cwd (the working directory of the shell process, "
    "polled from the kernel for local tabs and taken from OSC 7 for ssh tabs when the remote shell reports it). "
    "Use it to discover the session ids of tabs the user opened by hand, for read_terminal_buffer and send_keys.";

// Each row has two names: name is what rename_tmux_session changes, tmux_name is the key on the
// host and stays. The switches are described as a literal true or absent so that an agent does not
// wait for a false. A row with attached_session_id can be read or typed into directly, without an
// attach call first.
const std::string_view kListTmuxSessions =
    "List the user's managed tmux session records (the sidebar's Sessions section) — cloud-synced bookmarks of "
    "tmux sessions on hosts. Each row: record_id (for the other tmux tools), name (display name), tmux_name (the "
    "actual tmux session name on the host; stable), host_id plus host_label and host_kind when the host resolves "
    "on this device (any kind; an absent label and kind mark a dangling record, whose attach fails until the "
    "user repoints it), the optional cwd, startup_command, launch_claude, launch_opencode, launch_orvcode, "
    "launch_codex, launch_pi and ovx_auth, the opencode-family switches background_subagents and "
    "auto_approve_permissions (only meaningful with launch_opencode or launch_orvcode; a literal true, absent "
    "meaning off, and without effect on a record whose winning agent is another one), the launch_orvcode-only "
    "switches orvcode_beta and orvcode_alpha (install and update OrvCode from its npm beta or alpha tag instead "
    "of the latest) and orvcode_pure_async (launch OrvCode with ORVCODE_PURE_ASYNC=1, pure async mode as its "
    "default), and attached_session_id with attached_status when a terminal tab for the record is open (that "
    "session id works directly with read_terminal_buffer and send_keys). ovx_auth is read-only consent granted "
    "by the user in the app — it can never be set over MCP.";

// Only an id is accepted, so an agent cannot pass on an address it saw earlier; for a cloud
// machine that address may have changed between listing and opening. The session id comes back
// once the tab exists, which is not the same as a finished connection, so the buffer should be
// read before typing.
const std::string_view kOpenTerminalTab =
    "Open a new terminal tab connected to a saved host. Pass the host's id from list_hosts; every kind works "
    "through this one call: mesh device ids route through the mesh (mobile mesh peers are rejected, they take no "
    "inbound SSH), and cloud-machine ids (kind \"orvantix-vm\") have their current IP address and SSH key fetched "
    "from the machine service at open time (a machine known to be stopped is rejected; ask the user to start it "
    "first). The user sees a new tab appear and connect. Returns { session_id } once the tab is created, for "
    "read_terminal_buffer and send_keys.";

// Neither number is enforced by the schema: omitted lines are decoded as null, and the U32 kind
// carries no maximum. The advice to read before and after sending repeats kInstructions because
// MCP leaves it to the client whether server instructions reach the model, whereas this text
// travels with the tool.
const std::string_view kReadTerminalBuffer =
    "Read the recent visible/scrollback text of a terminal tab (last N lines, default 200). The session id is "
    "the one returned by open_terminal_tab or found through list_terminals. ANSI escape codes are stripped by "
    "default. ALWAYS call this before send_keys to confirm the tab's state (a command still running, the current "
    "prompt: PS1, PS2, a dquote> or heredoc> continuation prompt, inside tmux or screen), and again after "
    "send_keys to verify the result. Sending keys blind is the most common cause of corrupting the shell line.";

// A record with name "build" and tmux_name "work1" that is renamed to "deploy" still has tmux_name
// "work1", so later attaches reach the same session. The text gives the reason for this split
// because an agent might otherwise finish the job by renaming the session on the host too.
const std::string_view kRenameTmuxSession =
    "Rename a managed tmux session record's DISPLAY name (record_id from list_tmux_sessions). Updates the record "
    "and any open tab's title. Deliberately does NOT rename the tmux session on the host: tmux_name stays stable "
    "because live-tab joins and conversation-name sync key on it, and renaming the remote session with send_keys "
    "would break that link. The user is prompted to approve (as for create_tmux_session). Returns { renamed: "
    "true } or { renamed: false, reason }.";

const std::string_view kSendKeys =
    "Send keystrokes to a terminal tab. The user is prompted to approve each send (this is your write access to "
    "live shells — every call surfaces a confirmation dialog). append_newline true presses Enter after the text; "
    "do not use \\n or \\r inside text to mean Enter. Enter is sent as the carriage-return byte a physical Enter "
    "key produces, so it submits in line-mode shells and in full-screen programs (vim's command line, claude, "
    "opencode), and one call with the text plus append_newline true is the whole gesture of typing a message and "
    "pressing Enter. The `text` field is sent VERBATIM — no escape interpretation by the shell side: \\n, \\t, "
    "\\^U and ^C are written as those literal characters. Write a control character as a JSON unicode escape (a "
    "bare control byte is invalid JSON), so the wire delivers the real byte; common codes: Ctrl-C (interrupt) "
    "\\u0003, Ctrl-D (EOF) \\u0004, Ctrl-U (clear line) \\u0015, Ctrl-L (clear screen) \\u000c, ESC \\u001b, Tab "
    "(completion) \\u0009, Backspace \\u007f. Recovery: after a stray quote or backtick (continuation prompts "
    "dquote>, quote>, heredoc>) or a stuck command, send Ctrl-C once or twice, then read_terminal_buffer to "
    "confirm a clean PS1. In a full-screen program, verify that a submit landed by re-reading for the program's "
    "own acknowledgment; text still in the input box means it did not send; in an ambiguous state send ESC or "
    "Ctrl-C first — never pile on more keystrokes. tmux and screen have two routes that both work: tmux "
    "<subcommand> command-line calls (split-window -h, select-layout tiled, detach-client), independent of the "
    "prefix and preferred for layout and window operations; or prefix chords, the prefix byte then the key "
    "(detach with \\u0002d, Ctrl-b then d); the default prefix is Ctrl-b = \\u0002, and when the user may have "
    "remapped it the command-line route is the fallback. Two join syntaxes: separate tmux processes from the "
    "shell use the shell's ; (tmux a ; tmux b), commands chained inside ONE tmux invocation use tmux's own \\; "
    "(tmux a \\; b \\; c). Returns { sent: true|false, reason?: string }.";

// Keeping and clearing depend on different values. decode_arguments turns an omitted or null field
// into null, which means keep, while "" and [] pass through as values, which mean clear. An agent
// that sends null for notes therefore leaves them as they are. Only host_id is required in
// host_fields(true).
const std::string_view kUpdateHost =
    "Edit the non-credential fields of a saved host, identified by host_id (from list_hosts). Supply only the "
    "fields to change; omitted fields keep their value (same semantics as update_port_forward). Editable: label, "
    "address, port, username, tags, notes, os, startup_commands. startup_commands REPLACES the whole list ([] "
    "clears it); row identity follows the command string, so re-sending an unchanged command (even under a new "
    "name) updates the same row in place instead of creating a duplicate; an empty string clears notes or os. "
    "Mesh entries (kind \"orvantix-mesh\") are supported — that is how a startup command such as a tmux attach "
    "is attached to a mesh device — but only label, tags and startup_commands are editable for them; address, "
    "port and username belong to the mesh. The stored password / private key are never touched or returned. "
    "Changes sync to the user's other devices. The user is prompted to approve (same gate as send_keys). Returns "
    "{ updated: true } or { updated: false, reason } on denial.";

// Changing only remote_port to 5433 decodes to that number plus null for local_port and
// remote_host, and null stands for the current value. The mention of stop-then-recreate warns that
// connections through the tunnel are interrupted, even when the local port stays the same; the
// forward id remains usable afterwards.
const std::string_view kUpdatePortForward =
    "Modify an existing local port forward, identified by forward_id (from list_port_forwards). Supply only the "
    "fields to change (local_port, remote_host, remote_port); omitted ones keep their value. Implemented as "
    "stop-then-recreate on the same SSH session and same forward id, so the tunnel briefly drops while it "
    "rebinds. The forward's SSH session must still be connected. The user is prompted to approve (same gate as "
    "send_keys). Returns { updated: true, forward } or { updated: false, reason } on denial.";

// The label is a required field even though it may be empty. Leaving it out is a decoding error
// and so is null, because null passes as omitted for optional fields only; "" is the one way to
// ask for the host-derived title.
const std::string_view kUpdateTerminalLabel =
    "Rename an open terminal tab: sets the custom label shown as the tab's title. The session id comes from "
    "list_terminals (only ssh and local terminal tabs can take a label, the same set list_terminals returns). An "
    "empty label clears a previous custom label, so the tab falls back to its host-derived title. This edits the "
    "OPEN tab only: the saved host's label is separate (update_host). Applied silently with no approval dialog "
    "(it changes nothing but the tab title), and the label persists across restarts for the tabs the app "
    "restores. Returns { updated: true }, or { updated: false, reason } when no open tab has that session id.";

// Here \n is a real line break in the description, unlike the doubled \\n in the tool
// descriptions, which shows an agent the two characters. The text belongs to the list as a whole;
// the shape of an entry is described by the McpStartupCommand definition that the list's items
// refer to.
const std::string_view kStartupCommandsAdd =
    "Commands run automatically after the session shell is ready.\nThe FIRST entry runs on a plain connect; "
    "additional entries show\nas named alternatives in the sidebar. Example:\n[{\"name\": \"dev session\", "
    "\"command\": \"tmux attach -t dev || tmux new -s dev\"}]";

// An empty list and an omitted one stay apart after decoding, as [] and null. Since the list is
// replaced as a whole and its first entry is the one run on connect, choosing another command for
// that means resending every entry in the new order.
const std::string_view kStartupCommandsUpdate =
    "Replacement startup-command list ([] clears). Omit to keep the\ncurrent list. The FIRST entry runs on a "
    "plain connect.";

// Describes the shared McpStartupCommand definition, not a single field of a tool. Matching by
// command string means that a changed name keeps the stored row, while a change of one character
// in the command counts as a different row.
const std::string_view kStartupCommand =
    "One startup command as exposed over MCP: the user-facing name (may\nbe empty) and the shell command. The "
    "internal per-row id of the stored\nlist is not exposed: update_host replaces the whole list, so the model\n"
    "never needs to address a single row. The renderer keeps row identity\nstable across rewrites by matching "
    "on the command string (see the\nfront end's startup-command conversion), so repeated update_host calls\nwith "
    "the same commands do not churn ids; churned ids used to duplicate\nthe list on every cloud-sync merge.";

// decode_startup_command keeps the three states: true and false are copied, and a missing or null
// singleton leaves the key out of the result. Anything that reads the decoded entry has to test
// for the key before its value, or absent and false become one.
const std::string_view kSingleton =
    "Per-command singleton flag: when true, the sidebar launch\nfocuses an existing live tab for this command "
    "instead of opening a\nduplicate. Absent means never set and behaves as off — the legacy row\nshape. The "
    "field keeps three states (absent, true, false) so that this\nadd_host/update_host re-serialization boundary "
    "is FAITHFUL: a plain\nboolean would read absent as false and write false back as absent,\nsilently\nrewriting "
    "rows it merely passes through; it is written only when present.";

const std::string_view kSendKeysText =
    "Text written through verbatim: the shell side does no escape\ninterpretation, so a backslash followed by n, "
    "t or ^U arrives as those\nliteral characters (not newline, tab or Ctrl-U), and \"C-b\" or \"Ctrl+B\"\narrive "
    "as literal text, not a control key. To send a control key, encode\nit as a JSON unicode escape (a bare "
    "control byte is invalid JSON):\nCtrl plus a letter is \\u0001 to \\u001a (Ctrl+A is \\u0001, Ctrl+B\n\\u0002, "
    "up to Ctrl+Z \\u001a), ESC is \\u001b, Tab \\u0009, Backspace \\u007f.\nExample: detach a tmux session with "
    "\"\\u0002d\" (Ctrl-b then d) in one\ncall.";

// The field name says newline, but the byte promised is carriage return (0x0D). The difference
// shows in full-screen programs: they usually put the terminal in raw mode, where the two bytes
// arrive as distinct keys. An omitted value is decoded as null, so the default of false is applied
// after decoding.
const std::string_view kAppendNewline =
    "When true, press Enter after the text by sending the carriage return,\nthe\ncarriage return a physical Enter "
    "key produces. This submits a shell\ncommand line and equally submits input in full-screen TUIs (claude,\n"
    "opencode, vim's command line). This is the ONLY way to\nsend Enter: never embed a literal newline in text for "
    "that. Default false.";

// The exclusivity rule is written out here, while launch_claude and launch_opencode get it from
// kLaunchExclusive in mcp_tools.cpp. A new launch flag or a change of the rule has to be carried
// into each of these texts.
const std::string_view kLaunchPi =
    "Install + launch the pi coding agent (@earendil-works/pi-coding-agent,\nthe pi harness from pi.dev) in the "
    "pane on first attach; it is npm-installed and\nlaunched with its conversation-archiver package. Mutually "
    "exclusive\nwith the other launch flags and startup_command.";

// Ignored means that the combination is not an error: launch_pi true with this switch true passes
// decode_arguments, which does not compare fields. The text tells agents so that they do not
// expect the switch to come back in list_tmux_sessions for such a record.
const std::string_view kAutoApprovePermissions =
    "Only meaningful with launch_opencode / launch_orvcode: start the agent\nin its auto permission mode (--auto) "
    "so that an unattended pane never\nstalls on a permission prompt — the same intent as the Claude Code and\n"
    "Codex launch lines, which disable their approval\ngates unconditionally. opencode's flag is probed before "
    "use, so a\nbuild without it simply starts normally. Ignored, and never\npersisted, for any other agent.";

// True sets a starting value, not a guarantee. A setting saved in the checkout takes precedence
// over the environment variable, and the user can switch the mode off while the session runs, so
// an agent should not conclude from the flag that task calls are running in the background.
const std::string_view kOrvcodePureAsync =
    "Only meaningful with launch_orvcode: launch OrvCode with\nORVCODE_PURE_ASYNC=1 so that a checkout without a "
    "saved setting starts in\npure async mode (every bash / task call runs in the background). A\nlaunch default "
    "only: Ctrl+P in OrvCode can still turn it off. Older\nOrvCode builds ignore it. Ignored, and never persisted, "
    "for any other\nagent.";

}  // namespace orv::mcp_texts
