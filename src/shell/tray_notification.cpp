/*
 * Keeps the set of pending notices and shows one of them on the tray icon. Adding or removing a
 * notice changes the map under its lock, then update_display picks the winner, sets the still
 * image and tooltip, and may start an animation task. Each refresh raises the epoch, and a task
 * that finds an epoch other than its own ends itself, so tasks need no handle or cancel call.
 * Where both mutexes are held, notifications_m_ is taken before displayed_m_; keep that order to
 * avoid a deadlock.
 */
#include "shell/tray_notification.hpp"

#include "app_state/app_state.hpp"
#include "filelog/log.hpp"
#include "shell/tray_images.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::tray_notification";

template <typename... Args>
void note(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[TrayNotif] {}", fmt::format(f, std::forward<Args>(args)...));
}

// The result points into the argument, so the optional must outlive it.
std::string_view or_none(const std::optional<std::string>& id) { return id ? std::string_view(*id) : "none"; }

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The best of two: a strictly higher level wins, then a strictly later second; otherwise the one held.
bool beats(const TrayNotification& candidate, const TrayNotification& best) {
    if (best.level != candidate.level) return candidate.level > best.level;
    return candidate.created_at >= best.created_at;
}

void set_tooltip(const App& app, const std::string& title, const std::string& message) {
    auto text = message.empty() ? title : title + "\n" + message;
    tray_notification::with_main_icon(app, [&](framework::TrayIcon* icon) {
        if (!icon) return note(log::Level::Warn, "set_tray_tooltip tray_found:false");
        if (auto st = icon->set_tooltip(text); !st)
            return note(log::Level::Error, "set_tray_tooltip failed title:{} error:{}", title, st.error());
        note(log::Level::Info, "set_tray_tooltip ok title:{} message:{}", title, message.empty() ? "<none>" : message);
    });
}

// Fills the defaults: no message becomes an empty one, and animation is on unless refused. The
// creation second is taken here, when the notice is made, not when it is shown.
TrayNotification make(std::string id, TrayLevel level, std::string title, std::optional<std::string> message,
                      std::optional<bool> animated) {
    return TrayNotification{std::move(id),           level,        std::move(title), std::move(message).value_or(""),
                            animated.value_or(true), now_seconds()};
}

}  // namespace

std::string_view level_name(TrayLevel level) {
    switch (level) {
        case TrayLevel::Info:
            return "Info";
        case TrayLevel::Warning:
            return "Warning";
        case TrayLevel::Error:
            return "Error";
    }
    // Reached only by a value outside the enumerators, which a cast from an integer can produce,
    // as the updater's host does.
    return "Info";
}

std::optional<std::string> TrayNotificationManager::displayed_id() const {
    std::lock_guard l(displayed_m_);
    return displayed_id_;
}

std::optional<TrayNotification> TrayNotificationManager::displayed() const {
    // The id is copied and its lock released before the map is locked, so the locks are not nested
    // here. The notice may be removed in between, hence the second check for a missing entry.
    auto id = displayed_id();
    if (!id) return std::nullopt;
    std::lock_guard l(notifications_m_);
    auto it = notifications_.find(*id);
    if (it == notifications_.end()) return std::nullopt;
    return it->second;
}

void TrayNotificationManager::add(const App& app, TrayNotification n) {
    // Copied now because n is moved into the map below, while the log lines still need these
    // values.
    const std::string id = n.id;
    const auto level = n.level;
    const std::string title = n.title;
    const bool animated = n.animated;
    bool duplicate = false;
    if (displayed_id() == id) {
        std::lock_guard l(notifications_m_);
        auto it = notifications_.find(id);
        // The comparison ignores the creation time, so the same notice sent again later still
        // counts as a repeat.
        duplicate = it != notifications_.end() && it->second == n;
    }
    bool replaced = false;
    std::size_t total = 0;
    std::optional<std::string> from;
    {
        std::lock_guard l(notifications_m_);
        replaced = notifications_.contains(id);
        // A duplicate is stored as well, so its creation second moves forward.
        notifications_.insert_or_assign(id, std::move(n));
        total = notifications_.size();
        std::lock_guard d(displayed_m_);
        from = displayed_id_;
    }
    // A repeat leaves the epoch alone, so a running animation carries on and a settled icon does
    // not start moving again.
    if (duplicate)
        return note(log::Level::Info, "add skipped duplicate_of_displayed id:{} level:{} total:{}", id,
                    level_name(level), total);
    note(log::Level::Info, "add id:{} level:{} animated:{} title:{} replaced:{} total:{}", id, level_name(level),
         animated, title, replaced, total);
    // Called with no lock held: update_display locks both mutexes itself, and std::mutex must not
    // be locked twice by one thread.
    update_display(app);
    auto to = displayed_id();
    note(log::Level::Info, "add applied id:{} displayed_from:{} displayed_to:{} displayed_changed:{}", id,
         or_none(from), or_none(to), from != to);
}

void TrayNotificationManager::remove(const App& app, const std::string& id) {
    bool found = false;
    std::size_t total = 0;
    std::optional<std::string> from;
    {
        std::lock_guard l(notifications_m_);
        found = notifications_.erase(id) > 0;
        total = notifications_.size();
        std::lock_guard d(displayed_m_);
        from = displayed_id_;
    }
    // An unknown id ends here, leaving icon and epoch untouched. Removing a known notice refreshes
    // even when another one is displayed, which starts that one's animation afresh.
    if (!found) return note(log::Level::Info, "remove id:{} found:false", id);
    note(log::Level::Info, "remove id:{} total:{}", id, total);
    update_display(app);
    auto to = displayed_id();
    note(log::Level::Info, "remove applied id:{} displayed_from:{} displayed_to:{} displayed_changed:{}", id,
         or_none(from), or_none(to), from != to);
}

void TrayNotificationManager::update_display(const App& app) {
    // A copy rather than a pointer into the map, because the winner is used after the lock is
    // released and the entry could be gone by then.
    std::optional<TrayNotification> winner;
    std::size_t total = 0;
    {
        std::lock_guard l(notifications_m_);
        for (const auto& [id, n] : notifications_)
            if (!winner || beats(n, *winner)) winner = n;
        total = notifications_.size();
    }
    {
        std::lock_guard l(displayed_m_);
        // Records the choice, not the outcome on screen: the id is set even when there is no tray
        // icon or setting the image fails.
        displayed_id_ = winner ? std::optional<std::string>(winner->id) : std::nullopt;
    }
    if (!winner) {
        note(log::Level::Info, "update_display total:0 winner_id:none restoring:normal");
        // Raising the epoch retires a running animation, which would otherwise keep drawing over
        // the normal icon. fetch_add returns the old value, so adding 1 gives the epoch now in
        // force.
        auto epoch = epoch_.fetch_add(1) + 1;
        auto image = tray_notification::normal_icon(app);
        tray_notification::with_main_icon(app, [&](framework::TrayIcon* icon) {
            if (!icon) return note(log::Level::Warn, "set_tray_icon_normal tray_found:false");
            if (auto st = icon->set_image(image); !st)
                return note(log::Level::Error, "set_tray_icon_normal failed error:{}", st.error());
            note(log::Level::Info, "set_tray_icon_normal ok epoch:{}", epoch);
        });
        // The tooltip is reset as well, or the text of the last notice would stay on the normal
        // icon.
        set_tooltip(app, "OrvTerminal", "");
        return;
    }
    note(log::Level::Info, "update_display total:{} winner_id:{} winner_level:{}", total, winner->id,
         level_name(winner->level));
    auto epoch = epoch_.fetch_add(1) + 1;
    auto level = winner->level;
    // Becomes true only after the still image was set, so a missing icon or a failed call starts
    // no task. It is read after with_main_icon returns, which relies on the callback having run by
    // then.
    bool animate = false;
    tray_notification::with_main_icon(app, [&](framework::TrayIcon* icon) {
        if (!icon) return note(log::Level::Warn, "set_tray_icon tray_found:false level:{}", level_name(level));
        if (auto st = icon->set_image(tray_images::frame(static_cast<std::uint8_t>(level), 0)); !st)
            return note(log::Level::Error, "set_tray_icon failed level:{} idx:0 error:{}", level_name(level),
                        st.error());
        note(log::Level::Info, "set_tray_icon ok level:{} animated:{} epoch:{} template:false", level_name(level),
             winner->animated, epoch);
        animate = winner->animated;
    });
    if (animate) rt::spawn(tray_notification::animate_task(app, epoch, level));
    set_tooltip(app, winner->title, winner->message);
}

namespace tray_notification {

// Runs 0 to 8 and back down to 1, so the ends are not shown twice in a row: step 8 gives 8, step 9
// gives 7, step 15 gives 1 and step 16 gives 0 again.
int sequence_frame(std::uint64_t step) {
    auto s = static_cast<int>(step % 16);
    return s <= 8 ? s : 16 - s;
}

// fn gets null when there is no desktop or on_main reports failure, so callers handle a missing
// tray in one place. Use the pointer only inside fn.
void with_main_icon(const App& app, const std::function<void(framework::TrayIcon*)>& fn) {
    auto desktop = app.handle.desktop->get();
    if (!desktop || !desktop->on_main([&](framework::WindowHost&) { fn(desktop->tray().find("main").get()); }))
        fn(nullptr);
}

framework::TrayImage normal_icon(const App& app) {
    auto desktop = app.handle.desktop->get();
    // Without a desktop this falls back to the icon for a light taskbar.
    return tray_images::normal_icon(desktop && desktop->taskbar_is_dark());
}

void add_notification(const App& app, std::string id, TrayLevel level, std::string title,
                      std::optional<std::string> message, std::optional<bool> animated) {
    app.tray_notifications->add(app, make(std::move(id), level, std::move(title), std::move(message), animated));
}

void add_notification_owned(const App& app, std::string id, TrayLevel level, std::string title,
                            std::optional<std::string> message, std::optional<bool> animated) {
    add_notification(app, std::move(id), level, std::move(title), std::move(message), animated);
}

void remove_notification(const App& app, const std::string& id) { app.tray_notifications->remove(app, id); }

// The parameters are taken by value because the coroutine outlives the call that spawned it;
// references could dangle after the first suspension.
rt::Task<void> animate_task(App app, std::uint64_t epoch, TrayLevel level) {
    auto manager = app.tray_notifications;
    auto step_length = manager->step();
    // The refresh has shown frame 0; ticks are kept on a fixed schedule, late ones follow at once.
    auto next = std::chrono::steady_clock::now();
    std::uint64_t step = 1;
    int played = 0;
    const auto name = level_name(level);
    for (;;) {
        // Adding to the planned time instead of the current one keeps delays from piling up. With
        // 180 ms steps, ticks are due at 180, 360 and 540; if the first ends at 400, the second
        // runs at once and the third still waits for 540.
        next += step_length;
        auto wait = next - std::chrono::steady_clock::now();
        if (wait > decltype(wait)::zero()) co_await rt::sleep(wait);
        // Checked after the sleep and before drawing, since a newer refresh may have taken over
        // the icon meanwhile.
        if (manager->epoch() != epoch) {
            note(log::Level::Debug, "anim exit superseded epoch:{}", epoch);
            co_return;
        }
        bool ended = false;
        with_main_icon(app, [&](framework::TrayIcon* icon) {
            // Assumes the end, so each early return below stops the loop; only a frame that was
            // set clears it.
            ended = true;
            if (!icon) return note(log::Level::Warn, "anim tray_found:false epoch:{}", epoch);
            auto lvl = static_cast<std::uint8_t>(level);
            // 48 frames are three rounds of 16 steps, and the next tick sets frame 0 and ends. At
            // 180 ms a step the icon settles after about 8.8 seconds.
            if (played >= kSettleAfter) {
                if (auto st = icon->set_image(tray_images::frame(lvl, 0)); !st)
                    note(log::Level::Error, "anim settle set_icon failed level:{} error:{}", name, st.error());
                return note(log::Level::Info, "anim settled level:{} epoch:{} frames_played:{}", name, epoch, played);
            }
            if (auto st = icon->set_image(tray_images::frame(lvl, sequence_frame(step))); !st)
                return note(log::Level::Error, "anim set_icon failed level:{} idx:{} error:{}", name, step, st.error());
            step = (step + 1) % 16;
            ++played;
            ended = false;
        });
        if (ended) co_return;
    }
}

}  // namespace tray_notification

}  // namespace orv
