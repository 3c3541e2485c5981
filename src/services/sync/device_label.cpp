/*
 * Turns the system's host name into a short label without ever splitting a multi-byte character.
 */
#include "services/sync/device_label.hpp"

#include <limits.h>
#include <unistd.h>

#include "core/utf8.hpp"

namespace orv::sync_service {

namespace {
constexpr std::size_t kMaxLabelChars = 128;
}

std::string device_label_from(std::string_view host_name, bool readable) {
    if (!readable || host_name.empty() || !utf8::is_valid(host_name)) return "Desktop";
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < host_name.size() && chars < kMaxLabelChars) {
        const auto lead = static_cast<unsigned char>(host_name[i]);
        // The lead byte gives the sequence length, which relies on the UTF-8 check above: 0xC3 is
        // below 0xE0, so it advances 2 bytes.
        i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++chars;
    }
    return std::string(host_name.substr(0, i));
}

std::string device_label() {
    // The zeroed last byte is never offered to gethostname, so the text stays terminated.
    char buf[HOST_NAME_MAX + 1] = {};
    const bool readable = ::gethostname(buf, sizeof buf - 1) == 0;
    return device_label_from(readable ? std::string_view(buf) : std::string_view(), readable);
}

}  // namespace orv::sync_service
