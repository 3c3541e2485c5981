// Work handed to the GTK main thread, run there in the order it was posted.
#pragma once

#include <functional>

namespace orv::framework {

// Queues `fn` for the main loop; safe from any thread. Never runs `fn` inline.
void post_to_main(std::function<void()> fn);

}  // namespace orv::framework
