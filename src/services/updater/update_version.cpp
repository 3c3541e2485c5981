#include "services/updater/update_version.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "utils/web_service_request.hpp"

namespace orv::updater {

namespace {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;
    std::string_view build;
};

std::optional<std::uint64_t> number(std::string_view s, bool allow_leading_zero) {
    if (s.empty() || (!allow_leading_zero && s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

std::optional<SemVer> parse_semver(std::string_view s) {
    SemVer v;
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        v.build = s.substr(plus + 1);
        for (auto id : split(v.build, '.'))
            if (!identifier_ok(id)) return std::nullopt;
        s = s.substr(0, plus);
    }
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = split(s.substr(dash + 1), '.');
        for (auto id : v.pre)
            if (!identifier_ok(id)) return std::nullopt;
        s = s.substr(0, dash);
    }
    auto core = split(s, '.');
    if (core.size() != 3) return std::nullopt;
    auto ma = number(core[0], false), mi = number(core[1], false), pa = number(core[2], false);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_identifiers(std::string_view a, std::string_view b) {
    auto na = number(a, true), nb = number(b, true);
    if (na && nb) return cmp(*na, *nb);
    if (na) return -1;  // numeric identifiers sort before alphanumeric ones
    if (nb) return 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // A release sorts after every pre-release of the same core version.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int c = compare_identifiers(a[i], b[i]); c != 0) return c;
    return cmp(a.size(), b.size());
}

std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view s) {
    std::vector<std::uint64_t> out;
    for (auto piece : split(s, '.')) {
        auto n = number(piece, true);
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

}  // namespace

std::optional<int> compare_semver(std::string_view a, std::string_view b) {
    auto va = parse_semver(a), vb = parse_semver(b);
    if (!va || !vb) return std::nullopt;
    for (int c : {cmp(va->major, vb->major), cmp(va->minor, vb->minor), cmp(va->patch, vb->patch),
                  compare_pre(va->pre, vb->pre)})
        if (c != 0) return c;
    int c = va->build.compare(vb->build);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool cached_version_is_newer(std::string_view cached, std::string_view running) {
    auto c = dotted_numbers(cached), r = dotted_numbers(running);
    if (!c || !r) return cached != running;
    return std::lexicographical_compare(r->begin(), r->end(), c->begin(), c->end());
}

std::string check_url(std::string_view base_url, std::string_view platform, std::string_view version,
                      const std::optional<std::string>& channel) {
    std::string url = std::string(base_url) + "/" + std::string(platform) +
                      "/last.yml?version=" + qj_http_client::percent_encode(version);
    if (channel) url += "&channel=" + qj_http_client::percent_encode(*channel);
    return url;
}

}  // namespace orv::updater
