// The reading of a link from the command line, apart from the desktop registration so that it can be built on
// its own.
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "framework/deep_link.hpp"

namespace orv::framework {

std::optional<std::string> deep_link_in_args(const std::vector<std::string>& argv, std::string_view scheme) {
    if (argv.size() != 2) return std::nullopt;
    auto u = boost::urls::parse_uri(argv[1]);
    if (!u) return std::nullopt;
    if (text::ascii_lower(u->scheme()) != text::ascii_lower(scheme)) return std::nullopt;
    return argv[1];
}

}  // namespace orv::framework
