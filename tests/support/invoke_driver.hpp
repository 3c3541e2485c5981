// Drives the headless harness interactively: requests go in one line at a time while its answers, events
// and channel messages are read as they come, so a test can wait for a shell's output before typing on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace orv::testing {

class InvokeDriver {
public:
    // How long the harness may take to answer or print what a test waits for. A passing test never waits it
    // out; it is long so that a machine loaded by a parallel build does not fail a test that would pass.
    static constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(60);

    // Extra environment for the harness: a value sets the variable, none removes it.
    using Env = std::map<std::string, std::optional<std::string>>;

    // `launcher` runs the harness in its place (e.g. "ip netns exec NS"), and must exec it in place.
    explicit InvokeDriver(const TempDir& home, const Env& env = {}, std::vector<std::string> launcher = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_store;
        Env all = env;
        all["HOME"] = home.path().string();
        all.try_emplace("XDG_DATA_HOME", std::nullopt);
        const auto& data_home = all["XDG_DATA_HOME"];
        log_path_ = (data_home ? std::filesystem::path(*data_home) : home.path() / ".local/share") /
                    "orvantix-terminal/logs/app.log";
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (all.contains(kv.substr(0, kv.find('=')))) continue;
            env_store.push_back(kv);
        }
        for (const auto& [k, v] : all)
            if (v) env_store.push_back(k + "=" + *v);
        std::vector<char*> envp;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        launcher.emplace_back(ORV_INVOKE_PATH);
        std::vector<char*> argv;
        for (auto& a : launcher) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("spawn");
        in_ = in[1];
        out_ = out[0];
        reader_ = std::thread([this] { read_lines(); });
    }

    ~InvokeDriver() {
        close_input();
        if (!wait_exit(std::chrono::seconds(15)) && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        ::close(out_);
    }

    // Sends a request without waiting for its answer; returns its id.
    int send(const std::string& cmd, const json::Value& args = json::Value::object()) {
        int id = next_id_++;
        write_line(json::Value{{"cmd", cmd}, {"args", args}, {"id", id}, {"wait", false}});
        return id;
    }

    // Sends a request and waits for its answer ({"ok": ...} or {"err": ...}).
    json::Value call(const std::string& cmd, const json::Value& args = json::Value::object(),
                     std::chrono::milliseconds limit = kLimit) {
        auto a = answer(send(cmd, args), limit);
        if (a.contains("err") && a["err"] == "no answer") a["err"] = "no answer to " + cmd;
        return a;
    }

    // The answer to request `id`, waiting for it up to the limit.
    json::Value answer(int id, std::chrono::milliseconds limit = kLimit) {
        std::optional<json::Value> found;
        auto answered = [&] {
            found = find_line([&](const json::Value& v) { return v.contains("id") && v["id"] == id; });
            return found.has_value();
        };
        wait_until(answered, limit);
        return found ? *found : json::Value{{"err", "no answer"}, {"id", id}};
    }

    // Delivers a deep link as the desktop would; the harness's answer.
    json::Value deep_link(const std::string& url, std::chrono::milliseconds limit = kLimit) {
        int id = next_id_++;
        write_line(json::Value{{"deepLink", url}, {"id", id}});
        return answer(id, limit);
    }

    // Payloads of the application events of that name so far, in order.
    std::vector<json::Value> events(const std::string& name) const {
        std::vector<json::Value> out;
        std::lock_guard l(m_);
        for (const auto& v : lines_)
            if (v.contains("event") && v["event"] == name) out.push_back(v.value("payload", json::Value()));
        return out;
    }
    std::size_t count(const std::string& name) const { return events(name).size(); }
    // The first payload of that event, waiting for it up to the limit.
    std::optional<json::Value> event(const std::string& name, std::chrono::milliseconds limit = kLimit) {
        std::optional<json::Value> found;
        wait_until(
            [&] {
                auto all = events(name);
                if (!all.empty()) found = all.front();
                return found.has_value();
            },
            limit);
        return found;
    }

    // Ends the input and waits for the harness to finish printing and exit.
    void finish(std::chrono::milliseconds limit = kLimit) {
        close_input();
        wait_exit(limit);
        if (reader_.joinable()) reader_.join();
    }

    std::vector<json::Value> lines() const {
        std::lock_guard l(m_);
        return lines_;
    }

    // Terminal events of a session, whether they came as application events or on a channel.
    std::vector<json::Value> terminal_events(const std::string& session_id) const {
        std::vector<json::Value> out;
        for (const auto& v : lines()) {
            const json::Value* ev = nullptr;
            if (v.contains("event") && v.contains("payload")) ev = &v["payload"];
            if (v.contains("channel") && v.contains("message")) ev = &v["message"];
            if (ev && ev->is_object() && ev->value("sessionId", "") == session_id) out.push_back(*ev);
        }
        return out;
    }
    // What a session printed so far: the data of its local ("pty_data") or SSH ("ssh_data") terminal events.
    // An SSH session's status events carry its id too, without an event name.
    std::string text_of(const std::string& session_id, std::string_view data_event = "pty_data") const {
        std::string t;
        for (const auto& e : terminal_events(session_id))
            if (e.value("event", "") == data_event) t += e["data"].get<std::string>();
        return t;
    }
    bool wait_text(const std::string& session_id, const std::string& needle, std::chrono::milliseconds limit = kLimit) {
        return wait_until([&] { return text_of(session_id).find(needle) != std::string::npos; }, limit);
    }
    std::optional<json::Value> exit_event(const std::string& session_id) const {
        for (const auto& e : terminal_events(session_id))
            if (e["event"] == "pty_exit") return e;
        return std::nullopt;
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::unique_lock l(m_);
            cv_.wait_for(l, std::chrono::milliseconds(20));
        }
    }

    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // True when the harness ended within the limit.
    bool wait_exit(std::chrono::milliseconds limit) {
        if (pid_ < 0) return true;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            auto r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int exit_code() const { return exit_code_; }
    // The program's log so far, for a failure's message.
    std::string log() const { return read_log(log_path_); }
    // The harness process while it runs (-1 once it has exited).
    pid_t pid() const { return pid_; }

private:
    void write_line(const json::Value& v) {
        auto line = v.dump() + "\n";
        std::string_view rest(line);
        while (!rest.empty()) {
            auto n = ::write(in_, rest.data(), rest.size());
            if (n <= 0) throw std::runtime_error("write to harness");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::optional<json::Value> find_line(const std::function<bool(const json::Value&)>& pred) const {
        std::lock_guard l(m_);
        for (const auto& v : lines_)
            if (pred(v)) return v;
        return std::nullopt;
    }

    void read_lines() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t pos;
            while ((pos = buf.find('\n')) != std::string::npos) {
                auto line = buf.substr(0, pos);
                buf.erase(0, pos + 1);
                auto v = json::parse_strict(line);
                std::lock_guard l(m_);
                lines_.push_back(v ? *v : json::Value{{"unparsed", line}});
                cv_.notify_all();
            }
        }
    }

    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int exit_code_ = -1;
    int next_id_ = 1;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<json::Value> lines_;
};

// Bytes as the commands that take raw bytes (terminal input) want them: an array of numbers.
inline json::Value bytes_of(const std::string& s) {
    json::Value a = json::Value::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
}

}  // namespace orv::testing
