#include "core/text.hpp"
#include "core/utf8.hpp"
#include "window_events.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "filelog/log.hpp"
#include "services/auth/auth_login.hpp"
#include "services/store/database.hpp"

namespace orv {

namespace {

bool secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 12> keys = {
        "token",        "code",     "access_token", "refresh_token", "id_token", "auth_token",
        "session",      "session_id", "sessionid",  "secret",        "password", "ticket"};
    auto k = text::ascii_lower(key);
    return std::find(keys.begin(), keys.end(), k) != keys.end() || k.ends_with("_token") ||
           k.starts_with("session");
}

// Masks the values of one "a=1&b=2" run.
std::string mask_params(std::string_view params) {
    std::string out;
    std::size_t start = 0;
    while (start <= params.size()) {
        auto end = params.find_first_of("&;", start);
        if (end == std::string_view::npos) end = params.size();
        auto part = params.substr(start, end - start);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && secret_key(part.substr(0, eq)) && eq + 1 < part.size()) {
            out.append(part.substr(0, eq + 1));
            out.append("REDACTED");
        } else {
            out.append(part);
        }
        if (end < params.size()) out.push_back(params[end]);
        start = end + 1;
    }
    return out;
}

bool get_flag_setting(const App& app, std::string_view key) {
    if (!app.state || !app.state->db) return false;
    auto v = app.state->db->get_setting(key);
    return v && close_to_tray_enabled(*v);
}

}  // namespace

ShellHooks default_shell_hooks(const App& app) {
    ShellHooks h;
    h.handle_deep_link = [](std::string url) { auth_login::handle_deep_link(std::move(url)); };
    // The renderer watchdog's probe arrives with the watchdog.
    h.focus_probe = [](MainWindow&) {};
    h.clear_terminal_stream = [stream = app.terminal_stream] {
        if (stream) stream->clear();
    };
    h.resume_all_terminals = [flow = app.terminal_flow] { return flow ? flow->resume_all() : std::size_t{0}; };
    return h;
}

bool close_to_tray_enabled(const std::optional<std::string>& stored) {
    return stored && text::trim(*stored) == "true";
}

bool on_window_event(const App& app, WindowHost& windows, const WindowEvent& event, const ShellHooks& hooks) {
    switch (event.kind) {
        case WindowEventKind::CloseRequested: {
            if (!get_flag_setting(app, "close_to_tray")) return false;
            if (auto w = windows.window(kMainWindowLabel)) {
                w->save_state_without_visibility();
                w->hide();
                log::info("[Main] CloseRequested: hiding to tray");
            }
            return true;
        }
        case WindowEventKind::Focused: {
            if (!event.focused) return false;
            log::info("[Main] WindowEvent::Focused(true) → emitting window:focused");
            if (auto w = windows.window(kMainWindowLabel); w && hooks.focus_probe) hooks.focus_probe(*w);
            if (windows.window(kMainWindowLabel)) app.handle.events->emit("window:focused", nullptr);
            return false;
        }
        case WindowEventKind::Other:
            return false;
    }
    return false;
}

void on_page_load(const App& app, PageLoadPhase phase, const ShellHooks& hooks) {
    log::info("[RendererWatchdog] page load event:{}", phase == PageLoadPhase::Started ? "Started" : "Finished");
    if (phase == PageLoadPhase::Finished) return;
    if (app.terminal_stream && hooks.clear_terminal_stream) hooks.clear_terminal_stream();
    if (app.terminal_flow && hooks.resume_all_terminals) {
        auto n = hooks.resume_all_terminals();
        if (n > 0)
            log::at(log::Level::Info, "orvantix_terminal::services::terminal_flow",
                    "[TerminalFlow] resumed all sessions count:{}", n);
    }
}

void on_deep_link(const App& app, const json::Value& urls, const ShellHooks& hooks) {
    if (!urls.is_array()) return;
    for (const auto& u : urls)
        if (!u.is_string()) return;
    for (const auto& u : urls) {
        const auto& text = u.get_ref<const std::string&>();
        log::info("[Main] Deep link: {}", utf8::truncate(mask_link(text), 80));
        if (hooks.handle_deep_link) hooks.handle_deep_link(text);
        app.handle.events->emit("auth:deepLink", nullptr);
    }
}

void on_second_instance(const App&, WindowHost& windows, const std::vector<std::string>& argv,
                        const std::string&, const ShellHooks& hooks) {
    log::info("[Main] Single instance: new instance detected, argv: {}", debug_argv(argv));
    for (const auto& arg : argv) {
        if (arg.find("://") == std::string::npos || arg.starts_with("--")) continue;
        log::info("[Main] Single instance forwarding deep link: {}", utf8::truncate(mask_link(arg), 80));
        if (hooks.handle_deep_link) hooks.handle_deep_link(arg);
    }
    // A second start means the user wants the program: bring the running window forward, also from the tray.
    if (auto w = windows.window(kMainWindowLabel)) w->raise();
}

std::optional<std::string> deep_link_in_args(const std::vector<std::string>& argv, std::string_view scheme) {
    if (argv.size() != 2) return std::nullopt;
    auto u = boost::urls::parse_uri(argv[1]);
    if (!u) return std::nullopt;
    if (text::ascii_lower(u->scheme()) != text::ascii_lower(scheme)) return std::nullopt;
    return argv[1];
}

std::string mask_link(std::string_view link) {
    std::string out;
    auto q = link.find_first_of("?#");
    if (q == std::string_view::npos) return std::string(link);
    out.append(link.substr(0, q));
    while (q < link.size()) {
        out.push_back(link[q]);
        auto next = link.find('#', q + 1);
        if (next == std::string_view::npos) next = link.size();
        out.append(mask_params(link.substr(q + 1, next - q - 1)));
        q = next;
    }
    return out;
}

std::string debug_argv(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : mask_link(argv[i])) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace orv
