// The words for an I/O failure of the async runtime.
#pragma once

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace orv {

// The operating system's text for a system error ("No such file or directory (os error 2)"), the library's
// own otherwise.
std::string io_error_text(const boost::system::error_code& ec);
std::string io_error_text(const std::error_code& ec);

}  // namespace orv
