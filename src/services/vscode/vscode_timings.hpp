// The time limits of the VS Code feature, with their usual values; tests shorten them.
#pragma once

#include <chrono>

namespace orv::vscode_service {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct VscodeTimings {
    milliseconds version_query = seconds(10);
    milliseconds probe_connect = seconds(5);
    milliseconds probe_read = seconds(20);
    milliseconds keygen = seconds(20);
    milliseconds prepare_run = seconds(45);
    milliseconds stop_live_run = seconds(20);
    milliseconds stop_dial = seconds(30);
    milliseconds list_extensions = seconds(30);
    milliseconds install_extension = seconds(180);
    milliseconds folder_uri = seconds(60);
};

}  // namespace orv::vscode_service
