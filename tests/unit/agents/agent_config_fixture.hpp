// A signed-in application state whose agent runtime is a development root with a scripted command-line tool:
// it records every run, writes configuration documents for the key it was given, and can fail, hang or wait
// for the test as told through files in the test's folder.
#pragma once

#include <chrono>
#include <thread>

#include "agents_fixture.hpp"
#include "services/agents/opencode_server_config.hpp"
#include "services/auth/auth_service.hpp"

namespace orv::testing {

class AgentConfigApp : public AgentsApp {
protected:
    void SetUp() override {
        AgentsApp::SetUp();
        const auto root = dir_.path() / "dev" / "resources" / "bundled-resources";
        const auto agent = root / "node_modules/@orvantix/orvcode-linux-x64/bin/orvcode";
        std::filesystem::create_directories(agent.parent_path());
        std::filesystem::create_directories(root / "bin");
        write_file(agent, "#!/bin/sh\nexit 0\n");
        write_file(root / "bin" / "ovx", tool_script());
        std::filesystem::permissions(root / "bin" / "ovx", std::filesystem::perms::owner_all);
        env_.set("ORVTERMINAL_DEV_MANIFEST_DIR", (dir_.path() / "dev" / "manifest").string());
        opencode_ = std::make_shared<OpencodeService>();
        app_.state->opencode = opencode_;
        sign_in_as("account-1");
    }

    void sign_in_as(const std::string& account) {
        app_.state->auth->set_session("session-" + account, std::nullopt);
        app_.state->auth->set_tarsel_id(account);
        app_.state->paths->set_user(account, account);
    }
    // A token the account service hands out without asking the web service.
    void hold_token(const std::string& token) {
        auto& auth = *app_.state->auth;
        ASSERT_TRUE(auth.store_ovx_token_for(auth.session_generation(), token));
        auth.set_verified_token(AuthService::VerifiedToken{token, std::chrono::steady_clock::now()});
    }

    AgentContext ctx() const { return {app_.state->auth, app_.state->paths, opencode_}; }
    std::filesystem::path user_dir(const std::string& account = "account-1") const {
        return dir_.path() / "users" / account;
    }
    // What the tool does next: "ok", "fail" (exit 1), "reject" (HTTP 401, exit 3), "empty" (a document without
    // providers), "hang", "wait" (until the file "go" appears), "fail-once" (fails the first run only).
    void tool_mode(const std::string& mode) { write_file(dir_.path() / "mode", mode); }
    std::vector<std::string> runs() const { return split_lines(read_file(dir_.path() / "runs")); }
    void release_tool() { write_file(dir_.path() / "go", "go"); }
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool refresh_done() {
        return wait_for([&] { return !opencode_->refresh_in_flight()->load(); });
    }

    std::shared_ptr<OpencodeService> opencode_;

private:
    std::string tool_script() const {
        const auto d = quoted(dir_.path());
        return "#!/bin/sh\n"
               "d=" +
               d +
               "\n"
               "echo \"$1 $OVX_API_KEY\" >>\"$d/runs\"\n"
               "mode=$(cat \"$d/mode\" 2>/dev/null || echo ok)\n"
               "if [ \"$mode\" = fail-once ]; then\n"
               "  if [ -e \"$d/failed-once\" ]; then mode=ok; else : >\"$d/failed-once\"; mode=fail; fi\n"
               "fi\n"
               "case \"$mode\" in\n"
               "  fail) echo 'upstream unavailable' >&2; exit 1 ;;\n"
               "  reject) echo 'request failed: HTTP 401 Unauthorized' >&2; exit 3 ;;\n"
               "  hang) sleep 600 ;;\n"
               "  wait) i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done ;;\n"
               "esac\n"
               "if [ \"$1\" = init-opencode ]; then\n"
               "  if [ \"$mode\" = empty ]; then echo '{\"provider\":{}}' >\"$3\"; exit 0; fi\n"
               "  printf '{\"model\":\"m\",\"note\":\"it'\"'\"'s $HOME `id`\",\"provider\":{\"orvantix-llm-proxy\":"
               "{\"options\":{\"apiKey\":\"%s\",\"baseURL\":\"%s/api/llm_proxy/v1\"}},\"other\":{\"options\":"
               "{\"apiKey\":\"%s\",\"baseURL\":\"https://other.example/v1\"}}}}' \"$OVX_API_KEY\" \"$OVX_BASE_URL\" "
               "\"$OVX_API_KEY\" >\"$3\"\n"
               "  exit 0\n"
               "fi\n"
               "mkdir -p \"$3\"\n"
               "if [ \"$mode\" = empty ]; then echo '{\"providers\":{}}' >\"$3/models.json\"; exit 0; fi\n"
               "printf '{\"providers\":{\"orvantix\":{\"apiKey\":\"%s\"}},\"extra\":1}' \"$OVX_API_KEY\" "
               ">\"$3/models.json\"\n"
               "[ -e \"$d/no-settings\" ] || echo '{\"defaultProvider\":\"orvantix\"}' >\"$3/settings.json\"\n";
    }
};

}  // namespace orv::testing
