// The browser approval of a vault password change or a vault reset: the request's page opens in the desktop's
// browser, or, when the program plays the browser at the stand-in service (as it does for the sign-in), the
// program approves there itself.
#pragma once

#include <chrono>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::approval_page {

inline constexpr std::chrono::seconds kApproveLimit{15};

// Opens the page at `url` (already checked against the account's origin) or approves it with the page's one
// click. Answers the address the page is at for a browser (pointed at the stand-in service, the stand-in's own on
// loopback, which the window shows to compare with the browser's), or the error text when neither could be done.
rt::Task<Result<std::string>> open(std::string url, std::chrono::milliseconds limit = kApproveLimit);

}  // namespace orv::approval_page
