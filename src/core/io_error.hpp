// The words for an I/O failure of the async runtime.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace orv {

// The operating system's text for a system error, the library's own otherwise.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace orv
