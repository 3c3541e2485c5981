// The SFTP version 3 wire format: packet types, status codes, file attributes, and the reading and writing of
// packet bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::sftp {

enum Type : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
    kOk = 0,
    kEof = 1,
    kNoSuchFile = 2,
    kPermissionDenied = 3,
    kFailure = 4,
    kBadMessage = 5,
    kNoConnection = 6,
    kConnectionLost = 7,
    kOpUnsupported = 8,
};

inline constexpr std::uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10;
inline constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                               kAttrExtended = 0x80000000u;

// "Ok", "Eof", "No such file", ... ; codes outside the protocol read as "Failure".
std::string_view status_name(std::uint32_t code);

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;
};

struct NameEntry {
    std::string filename;
    std::string longname;
    Attrs attrs;
};

// Builds one packet: length, type, then the fields.
class Writer {
public:
    explicit Writer(std::uint8_t type) {
        buf_.resize(4);
        buf_.push_back(type);
    }
    Writer& u8(std::uint8_t v) {
        buf_.push_back(v);
        return *this;
    }
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& str(std::string_view s);
    Writer& bytes(const std::uint8_t* p, std::size_t n);  // a string field
    Writer& attrs(const Attrs& a);
    // The packet with its length filled in.
    std::vector<std::uint8_t> finish();

private:
    std::vector<std::uint8_t> buf_;
};

// Reads the fields of one packet body; every read fails (false) once the body runs short.
class Reader {
public:
    explicit Reader(std::string_view body) : s_(body) {}
    bool u8(std::uint8_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    bool str(std::string& v);
    // A string field as a view into the body (no copy of a large data field).
    bool str(std::string_view& v);
    bool attrs(Attrs& a);
    std::string_view rest() const { return s_.substr(at_); }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

}  // namespace orv::sftp
