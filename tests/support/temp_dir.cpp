/*
 * Makes and removes scratch directories and moves whole files to and from strings in binary mode,
 * so bytes come back unchanged.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orv::testing {

TempDir::TempDir() {
    // mkdtemp writes the unique name over the X's in this string, so path_ is taken only after the
    // call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_log(const std::filesystem::path& p) {
    using namespace std::chrono_literals;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    auto quiet_since = std::chrono::steady_clock::now();
    // Growth last seen at 40 ms ends the wait near 200 ms, the first look at least 150 ms later. A
    // missing file keeps the same error size, so it counts as quiet and reads as empty.
    while (std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
        auto now_size = std::filesystem::file_size(p, ec);
        if (now_size != size) {
            size = now_size;
            quiet_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet_since >= 150ms) {
            break;
        }
    }
    return read_file(p);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace orv::testing
