#include "framework/global_shortcut.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <fmt/format.h>

#include <vector>

#include "core/text.hpp"

namespace orv::framework {

namespace {

std::string_view modifier(std::string_view name) {
    auto n = text::ascii_lower(name);
    if (n == "ctrl" || n == "control" || n == "commandorcontrol" || n == "cmdorctrl" || n == "commandorctrl" ||
        n == "cmdorcontrol")
        return "<Control>";
    if (n == "shift") return "<Shift>";
    if (n == "alt" || n == "option") return "<Alt>";
    if (n == "super" || n == "meta" || n == "cmd" || n == "command" || n == "win") return "<Super>";
    return {};
}

std::string key_name(std::string_view key) {
    static const std::map<std::string, std::string> kNames = {
        {"space", "space"},
        {"enter", "Return"},
        {"return", "Return"},
        {"esc", "Escape"},
        {"escape", "Escape"},
        {"tab", "Tab"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"plus", "plus"},
        {"minus", "minus"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
    };
    if (key.size() == 1) {
        const char* name =
            gdk_keyval_name(gdk_unicode_to_keyval(static_cast<unsigned char>(text::ascii_lower(key)[0])));
        return name ? name : std::string(key);
    }
    if (auto it = kNames.find(text::ascii_lower(key)); it != kNames.end()) return it->second;
    return std::string(key);
}

void on_key(const char*, void* p) {
    auto* b = static_cast<GlobalShortcut::Binding*>(p);
    if (b->handler) b->handler(ShortcutState::Pressed);
}

bool keybinder_ready() {
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    return keybinder_supported();
}

}  // namespace

Result<std::string> gtk_accelerator(std::string_view accelerator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = accelerator.find('+', start);
        // A "+" right after a separator is the key itself ("Ctrl++").
        if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;
        parts.push_back(text::trim(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = modifier(parts[i]);
        if (m.empty()) return fail(fmt::format("unknown modifier \"{}\"", parts[i]));
        out += m;
    }
    auto key = parts.back();
    if (key.empty()) return fail(std::string("no key after the modifiers"));
    if (!modifier(key).empty()) return fail(fmt::format("\"{}\" is a modifier, not a key", key));
    auto name = key_name(key);
    if (gdk_keyval_from_name(name.c_str()) == GDK_KEY_VoidSymbol) return fail(fmt::format("unknown key \"{}\"", key));
    out += name;
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    if (keyval == 0) return fail(fmt::format("\"{}\" is not an accelerator", accelerator));
    return out;
}

GlobalShortcut::~GlobalShortcut() { unregister_all(); }

Status GlobalShortcut::unregister_all() {
    for (const auto& [keys, binding] : bound_) keybinder_unbind(keys.c_str(), on_key);
    bound_.clear();
    return {};
}

Status GlobalShortcut::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
    auto keys = gtk_accelerator(accelerator);
    if (!keys) return fail(std::move(keys.error()));
    if (!keybinder_ready()) return fail(std::string("global shortcuts need an X11 session"));
    if (bound_.contains(*keys)) return fail(std::string("the shortcut is already registered"));
    auto binding = std::make_unique<Binding>(Binding{std::move(handler)});
    if (!keybinder_bind(keys->c_str(), on_key, binding.get()))
        return fail(std::string("the key combination is taken by another program"));
    bound_.emplace(*keys, std::move(binding));
    return {};
}

Result<bool> GlobalShortcut::is_registered(const std::string& accelerator) const {
    auto keys = gtk_accelerator(accelerator);
    if (!keys) return fail(std::move(keys.error()));
    return bound_.contains(*keys);
}

Status GlobalShortcut::unregister_shortcut(const std::string& accelerator) {
    auto keys = gtk_accelerator(accelerator);
    if (!keys) return fail(std::move(keys.error()));
    auto it = bound_.find(*keys);
    if (it == bound_.end()) return {};
    keybinder_unbind(keys->c_str(), on_key);
    bound_.erase(it);
    return {};
}

}  // namespace orv::framework
