// What the HTTP client's files share: the libcurl header list they build, and the transport settings bound to
// one transfer handle.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace orv {

namespace http_detail {

struct SlistFree {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

inline bool append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

}  // namespace http_detail

struct TransportBinding {
    http_detail::Slist connect_to;
    std::string extra_ca;
};

}  // namespace orv
