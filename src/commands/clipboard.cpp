// The system clipboard for the front end. All clipboard work runs on the blocking pool.
#include "services/files/clipboard.hpp"
#include "commands/files.hpp"
#include "services/files/local_files.hpp"

namespace orv::commands {

namespace {

using Reply = rt::Task<Result<json::Value>>;

Reply write_text(App&, const Args& a) {
    ORV_CO_TRY(text, a.get<std::string>("text"));
    auto job = [text = std::move(text)] { return clipboard::backend()->set_text(text); };
    auto written = co_await fs::blocking(std::move(job), "join error: {}");
    if (!written) co_return fail(written.error());
    co_return json::Value(nullptr);
}

Reply read_text_of(Result<std::string> (clipboard::Backend::*read)()) {
    auto job = [read] { return (*clipboard::backend().*read)(); };
    ORV_CO_TRY(text, co_await fs::blocking(std::move(job), "join error: {}"));
    co_return json::Value(std::move(text));
}

Reply read_text(App&, const Args&) { return read_text_of(&clipboard::Backend::get_text); }

// The X11 primary selection, which a middle click in a terminal pastes.
Reply read_primary_text(App&, const Args&) { return read_text_of(&clipboard::Backend::get_primary_text); }

Reply read_uploadable(App&, const Args&) {
    auto read = []() -> Result<clipboard::FilesOrImage> {
        return clipboard::read_files_or_image(*clipboard::backend());
    };
    ORV_CO_TRY(found, co_await fs::blocking(std::move(read), "join error: {}"));
    auto prepare = [found = std::move(found)]() mutable -> Result<json::Value> {
        return clipboard::prepare_uploadable(std::move(found), fs::private_temp_dir(), fs::now_unix_nanos());
    };
    ORV_CO_TRY(answer, co_await fs::blocking(std::move(prepare), "join error: {}"));
    co_return answer;
}

}  // namespace

void register_clipboard_commands(CommandTable& t) {
    t.add_async("clipboard_write_text", {"text"}, write_text);
    t.add_async("clipboard_read_text", {}, read_text);
    t.add_async("clipboard_read_primary_text", {}, read_primary_text);
    t.add_async("clipboard_read_uploadable", {}, read_uploadable);
}

}  // namespace orv::commands
