// The GTK clipboard (the CLIPBOARD selection, and the PRIMARY one for its text) as a clipboard backend. The
// calls come from the blocking pool and run on the GTK main thread.
#pragma once

#include <memory>

#include "platform/clipboard.hpp"

namespace orv::framework {

// The backend for the clipboard commands; the program hands it over once the GTK main loop is about to run.
std::shared_ptr<clipboard::Backend> gtk_clipboard();

}  // namespace orv::framework
