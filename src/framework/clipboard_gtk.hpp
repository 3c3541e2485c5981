// The GTK clipboard (the CLIPBOARD selection) as the core's clipboard backend. The calls come from the
// blocking pool and run on the GTK main thread.
#pragma once

namespace orv::framework {

// Makes the GTK clipboard the one the clipboard commands use. Call once the GTK main loop is about to run.
void install_gtk_clipboard();

}  // namespace orv::framework
