// Header lists and origins, as the client and its callers read them.
#include <boost/url/parse.hpp>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "utils/http_client.hpp"

namespace orv::http {

bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequal(a, b); }

std::optional<std::string> header(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> header_values(const Headers& h, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : h)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

void set_header(Headers& h, std::string name, std::string value) {
    auto it = h.begin();
    for (; it != h.end(); ++it)
        if (iequals(it->first, name)) break;
    if (it == h.end()) {
        h.emplace_back(std::move(name), std::move(value));
        return;
    }
    it->first = std::move(name);
    it->second = std::move(value);
    auto key = it->first;
    for (auto j = std::next(it); j != h.end();) {
        if (iequals(j->first, key))
            j = h.erase(j);
        else
            ++j;
    }
}

void remove_header(Headers& h, std::string_view name) {
    std::erase_if(h, [&](const auto& kv) { return iequals(kv.first, name); });
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

std::string origin_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return {};
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return {};
    std::string host(std::string_view(parsed->encoded_host()));
    if (host.empty()) return {};
    std::string out = std::string(parsed->scheme()) + "://" + host;
    if (parsed->has_port() && !parsed->port().empty()) {
        unsigned long port = parsed->port_number();
        unsigned long def = scheme == boost::urls::scheme::https ? 443 : 80;
        if (port != def) out += ":" + std::string(parsed->port());
    }
    return out;
}

}  // namespace orv::http
