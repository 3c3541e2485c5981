// orv_devservice: the stand-in of the maker's web service on loopback.
//
//   orv_devservice [--port N] [--control-port N] [--share-port N] [--share-hello-ms N] [--address A]
//                  [--cert-dir DIR] [--state FILE]
//                  [--deep-link-command PROGRAM [--deep-link-arg ARG]...]
//                  [--primary-domain D] [--secondary-domain D] [--tenant-labels a,b] [--region-labels a,b]
//
// On start it prints one JSON line:
// {"ready":true,"port":N,"control_port":N,"ca_file":...,"connect_to":...,"web_origin":...,"share_origin":...}.
// The control port is plain HTTP on 127.0.0.1 only, for tests (see StandIn::control); port 0 picks a free one.
// The share port is plain HTTP on 127.0.0.1 too: the live view of shared terminals, opened by any browser on this
// machine, and the WebSocket the program publishes a tab to (see ShareRelay); its origin is "share_origin".
// The program reaches it with ORVTERMINAL_TEST_CONNECT_TO set to "connect_to" and ORVTERMINAL_TEST_CA_FILE
// set to "ca_file". SIGINT or SIGTERM ends it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "share_relay.hpp"
#include "stand_in.hpp"

namespace {

std::vector<std::string> split(const std::string& csv) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= csv.size()) {
        auto comma = csv.find(',', start);
        auto item = csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int usage(const char* msg) {
    std::fprintf(stderr, "orv_devservice: %s\n", msg);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    devservice::Settings settings{DEV_PRIMARY_DOMAIN, DEV_SECONDARY_DOMAIN, split(DEV_TENANT_LABELS)};
    std::string address = "127.0.0.1";
    std::uint16_t port = 8443;
    std::uint16_t control_port = 0;
    std::uint16_t share_port = 0;
    long share_hello_ms = 10000;
    std::filesystem::path cert_dir = "devservice-data";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        try {
            if (a == "--port")
                port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (a == "--control-port")
                control_port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (a == "--share-port")
                share_port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (a == "--share-hello-ms")
                share_hello_ms = std::stol(value());
            else if (a == "--address")
                address = value();
            else if (a == "--cert-dir")
                cert_dir = value();
            else if (a == "--state")
                settings.state_file = value();
            else if (a == "--deep-link-command")
                settings.deep_link_command.insert(settings.deep_link_command.begin(), value());
            else if (a == "--deep-link-arg")
                settings.deep_link_command.push_back(value());
            else if (a == "--primary-domain")
                settings.primary_domain = value();
            else if (a == "--secondary-domain")
                settings.secondary_domain = value();
            else if (a == "--tenant-labels")
                settings.tenant_labels = split(value());
            else if (a == "--region-labels")
                settings.region_labels = split(value());
            else
                return usage(("unknown option " + a).c_str());
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }
    if (address != "127.0.0.1" && address != "::1" && address != "localhost")
        return usage("the stand-in service listens on loopback only");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        std::vector<std::string> names;
        for (const auto& d : {settings.primary_domain, settings.secondary_domain}) {
            names.push_back("www." + d);
            names.push_back("*." + d);
        }
        names.push_back("localhost");
        names.push_back("127.0.0.1");
        auto identity = devservice::make_identity(cert_dir, names);
        auto ca_file = std::filesystem::absolute(identity.ca_file).string();
        devservice::StandIn service(settings);
        devservice::ShareRelay relay;
        relay.set_hello_time(std::chrono::milliseconds(share_hello_ms));
        devservice::HttpServer shares("127.0.0.1", share_port,
                                      [&relay](const devservice::Request& r) { return relay.page(r); });
        shares.on_upgrade([&relay](const devservice::Request& r, std::shared_ptr<devservice::WebSocket> ws) {
            return relay.upgrade(r, std::move(ws));
        });
        relay.set_origin("http://127.0.0.1:" + std::to_string(shares.port()));
        service.attach_share_relay(&relay);
        devservice::HttpServer server(identity, address == "localhost" ? "127.0.0.1" : address, port,
                                      [&service](const devservice::Request& r) { return service.handle(r); });
        devservice::HttpServer control("127.0.0.1", control_port,
                                       [&service](const devservice::Request& r) { return service.control(r); });
        std::thread control_thread([&control] { control.run(); });
        std::thread share_thread([&shares] { shares.run(); });
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            control.stop();
            shares.stop();
            server.stop();
        });
        waiter.detach();
        nlohmann::json ready = {
            {"ready", true},
            {"port", server.port()},
            {"control_port", control.port()},
            {"ca_file", ca_file},
            {"connect_to", "::" + (address == "::1" ? std::string("[::1]") : std::string("127.0.0.1")) + ":" +
                               std::to_string(server.port())},
            {"web_origin", "https://www." + settings.primary_domain},
            {"share_origin", relay.origin()}};
        std::cout << ready.dump() << std::endl;
        server.run();
        control.stop();
        shares.stop();
        control_thread.join();
        share_thread.join();
        // The connections the relay holds go before the listener whose sockets they are.
        relay.drop_all();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orv_devservice: %s\n", e.what());
        return 1;
    }
    return 0;
}
