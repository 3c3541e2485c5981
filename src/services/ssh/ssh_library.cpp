// Kept apart from the connection code so that the key readers can be built on their own.
#include <mutex>

#include "services/ssh/ssh_connection.hpp"

namespace orv {

void ssh_library_init() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

}  // namespace orv
