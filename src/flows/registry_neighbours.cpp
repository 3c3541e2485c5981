#include "flows/registry_neighbours.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_state/app_state.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"

namespace orv::registry {
namespace {

constexpr std::string_view kMeshTarget = "orvantix_terminal::services::mesh_service";

// The trimmed content of a file, or the error text.
Result<std::string> read_trimmed(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return std::string(utf8::trim(text.str()));
}

// Written through a temporary file and a rename, so a reader never sees half a label; private like every
// file of the data directory.
void write_label(const std::filesystem::path& dir, std::string_view label) {
    if (auto written = write_private_file_atomic(dir / "display_label", label); !written)
        log::at(log::Level::Warn, kMeshTarget, "[MeshIdentity] write_display_label failed err:{}", written.error());
}

}  // namespace

bool tracker_started(const AppState& state) { return state.tracking && state.tracking->is_set(); }

rt::Task<void> track(std::shared_ptr<AppState> state, std::string event, json::Value properties) {
    return tracking::track_in(state->tracking, std::move(event), std::move(properties));
}

rt::Task<void> track_host_saved(std::shared_ptr<AppState> state, bool is_edit) {
    json::Value props = json::Value::object();
    props["is_edit"] = is_edit;
    std::string event = "host_saved";
    co_await track(std::move(state), std::move(event), std::move(props));
}

void maybe_sync_self_display_label(const Paths& paths, const std::string& host_id, const std::string& label) {
    const auto dir = paths.user_data_dir() / "mesh-state";
    // The mesh creates its identity; an edit never does.
    auto own = read_trimmed(dir / "host_id");
    if (own && own->empty()) own = fail("empty host_id");
    if (!own) {
        log::at(log::Level::Debug, kMeshTarget, "[Mesh] maybe_sync_self_display_label skipped reason:no_host_id err:{}",
                own.error());
        return;
    }
    if (*own != host_id) return;
    const std::string trimmed(utf8::trim(label));
    if (trimmed.empty()) return;
    write_label(dir, trimmed);
}

}  // namespace orv::registry
