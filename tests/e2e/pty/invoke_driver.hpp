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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace orv::testing {

class InvokeDriver {
public:
    explicit InvokeDriver(const TempDir& home) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=")) continue;
            env_store.push_back(kv);
        }
        env_store.push_back("HOME=" + home.path().string());
        std::vector<char*> envp;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(ORV_INVOKE_PATH), nullptr};
        int rc = ::posix_spawn(&pid_, ORV_INVOKE_PATH, &fa, nullptr, argv, envp.data());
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

    // Sends a request without waiting for its answer.
    void send(const std::string& cmd, const json::Value& args, int id) {
        json::Value req = {{"cmd", cmd}, {"args", args}, {"id", id}, {"wait", false}};
        auto line = req.dump() + "\n";
        std::string_view rest(line);
        while (!rest.empty()) {
            auto n = ::write(in_, rest.data(), rest.size());
            if (n <= 0) throw std::runtime_error("write to harness");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends a request and waits for its answer ({"ok": ...} or {"err": ...}).
    json::Value call(const std::string& cmd, const json::Value& args = json::Value::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        int id = next_id_++;
        send(cmd, args, id);
        std::optional<json::Value> answer;
        wait_until(
            [&] {
                std::lock_guard l(m_);
                for (const auto& v : lines_)
                    if (v.contains("id") && v["id"] == id) {
                        answer = v;
                        return true;
                    }
                return false;
            },
            limit);
        if (!answer) return json::Value{{"err", "no answer to " + cmd}};
        return *answer;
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
    std::string text_of(const std::string& session_id) const {
        std::string t;
        for (const auto& e : terminal_events(session_id))
            if (e["event"] == "pty_data") t += e["data"].get<std::string>();
        return t;
    }
    bool wait_text(const std::string& session_id, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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

private:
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

}  // namespace orv::testing
