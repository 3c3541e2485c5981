// A StatusNotifierWatcher of the tests' own on the session bus: it takes the items that register, answers
// as a watcher with a host (or without one), and reads an item's properties and its menu
// (com.canonical.dbusmenu) the way a panel would, and clicks menu items.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::testing {

struct MenuLine {
    int id = 0;
    std::string label;
    bool separator = false;
    bool enabled = true;
};

class SniWatcher {
public:
    // `host`: whether it reports a registered host (a panel that shows the items).
    explicit SniWatcher(bool host = true);
    ~SniWatcher();
    // A panel comes or goes: the property changes and the watcher's signal for it goes out.
    void set_host(bool host);
    // False when the name could not be taken (no session bus, or another watcher).
    bool started() const;
    // The bus name and object path of the first item that registered.
    std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::milliseconds limit);
    std::optional<std::string> item_text(const std::string& property);
    std::vector<MenuLine> menu();
    bool click(int menu_id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::testing
