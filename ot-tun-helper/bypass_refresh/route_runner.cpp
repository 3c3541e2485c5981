#include "bypass_refresh/route_runner.hpp"

#include <net/if.h>

#include <algorithm>

#include "child.hpp"
#include "log.hpp"

namespace ottun {
namespace {

std::string trimmed(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return "";
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// The message of a command that ran, or none for a success; `written` tells whether it may have changed
// the table.
struct RunResult {
    std::optional<std::string> message;
    bool written = false;
    bool not_started = false;
};

RunResult run_once(const std::vector<std::string>& args, const StopToken* token) {
    std::vector<std::string> full{"-4", "route"};
    full.insert(full.end(), args.begin(), args.end());
    ChildLimits limits;
    if (token) limits.give_up = [token] { return token->cancelled(); };
    auto outcome = run_child("ip", full, limits);
    if (!outcome) return {outcome.error(), false, true};
    using Kind = ChildOutcome::Kind;
    if (outcome->kind != Kind::Exited) {
        if (outcome->reap_failed) {
            OTTUN_LOG(Warn, log::kBypassLinux, "[ot-tun-helper] route child cleanup failed kill:{} wait:{}",
                      outcome->kill_result, outcome->wait_result);
        }
        std::string message = outcome->kind == Kind::TimedOut  ? "route timeout"
                              : outcome->kind == Kind::GivenUp ? "shutdown during route command"
                                                               : outcome->failure;
        return {message, true};
    }
    if (outcome->status == 0) return {std::nullopt, true};
    auto text = trimmed(outcome->err);
    return {text.empty() ? trimmed(outcome->out) : text, false};
}

void undo_write(const RouteKey& key) {
    std::string error;
    if (auto st = run_route_command("delete", key, nullptr); !st) {
        error = st.error();
    } else if (auto rows = read_ipv4_routes(); !rows) {
        error = rows.error();
    } else if (std::any_of(rows->begin(), rows->end(), [&](const RouteRow& r) { return exact_for(r, key); })) {
        error = "route remained after shutdown undo";
    }
    if (!error.empty()) {
        OTTUN_LOG(Error, log::kBypassLinux, "[ot-tun-helper] shutdown bypass undo unverified key:{} error:{}",
                  key.debug_text(), error);
    }
}

}  // namespace

Result<std::vector<std::string>> route_command_args(const std::string& verb, const RouteKey& key) {
    const auto* gw_ok = std::get_if<Ipv4>(&key.destination.address);
    if (!gw_ok || key.if_index == 0 || key.destination.prefix == 0 || !usable_gateway(key.gateway)) {
        return fail("refusing invalid bypass route cidr:" + key.destination.text() +
                    " if_index:" + std::to_string(key.if_index));
    }
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(key.if_index, name)) {
        return fail("no interface with index " + std::to_string(key.if_index) + ": " + errno_text(errno));
    }
    // Linux tells IPv4 routes apart by destination and metric: a second route to the same network on another
    // uplink is appended beside the first (which the refresh deletes next), not added.
    std::string ip_verb = verb == "add" ? "append" : verb;
    std::vector<std::string> args{ip_verb, key.destination.prefix_text(), "via", key.gateway.text(), "dev", name};
    if (verb != "delete") {
        args.emplace_back("metric");
        args.emplace_back("1");
    }
    args.emplace_back("proto");
    args.emplace_back("static");
    return args;
}

Status run_route_command(const std::string& verb, const RouteKey& key, const StopToken* token) {
    auto args = route_command_args(verb, key);
    if (!args) return fail(args.error());
    if (token && token->cancelled()) return fail("shutdown before route command");
    auto ran = run_once(*args, token);
    if (ran.not_started) return fail(*ran.message);
    if (verb != "delete" && token && ran.written && token->cancelled()) {
        undo_write(key);
        return fail("shutdown raced bypass write");
    }
    if (ran.message) return fail("route " + joined(*args) + " failed: " + *ran.message);
    return {};
}

}  // namespace ottun
