// Unpacks arbitrary bytes as an update package into a fresh folder. Besides not crashing: nothing lands
// outside that folder, an unpacked tree holds no file beyond the bound, no entry is writable by others or
// carries setuid/setgid bits, and the folder is removed again afterwards.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "services/updater/package_install.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::uint64_t kBound = 4u << 20;

// The folder every run unpacks beside: made once per process, removed with it.
struct BaseFolder {
    fs::path path;
    BaseFolder() {
        std::string tmpl = (fs::temp_directory_path() / "orv-fuzz-package-XXXXXX").string();
        check(::mkdtemp(tmpl.data()) != nullptr);
        path = tmpl;
    }
    ~BaseFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& base() {
    static const BaseFolder dir;
    return dir.path;
}

void check_tree(const fs::path& root) {
    std::uint64_t bytes = 0;
    std::set<ino_t> seen;  // a hard link holds its bytes once
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        check(::lstat(it->path().c_str(), &st) == 0);
        if (S_ISLNK(st.st_mode)) continue;
        check((st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH)) == 0);
        if (S_ISREG(st.st_mode) && seen.insert(st.st_ino).second) bytes += static_cast<std::uint64_t>(st.st_size);
    }
    check(bytes <= kBound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto target = base() / "tree";
    std::error_code ec;
    fs::remove_all(target, ec);
    auto done =
        orv::updater::unpack_package(std::string_view(reinterpret_cast<const char*>(data), size), target, kBound);
    if (done) check_tree(target);
    // Whatever happened, the base holds only the target folder.
    for (const auto& entry : fs::directory_iterator(base())) check(entry.path() == target);
    fs::remove_all(target, ec);
    return 0;
}
