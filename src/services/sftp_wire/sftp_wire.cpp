/*
 * Turns SFTP fields into bytes and back, with all integers big-endian and strings preceded by a
 * 32-bit length. Writer appends fields to a buffer and finish() fills in the packet length; Reader
 * walks a body with a position that moves forward as fields are read, so fields must be read in
 * the order they were written.
 */
#include "services/sftp_wire/sftp_wire.hpp"

namespace orv::sftp {

std::string_view status_name(std::uint32_t code) {
    switch (code) {
        case kOk:
            return "Ok";
        case kEof:
            return "Eof";
        case kNoSuchFile:
            return "No such file";
        case kPermissionDenied:
            return "Permission denied";
        case kBadMessage:
            return "Bad message";
        case kNoConnection:
            return "No connection";
        case kConnectionLost:
            return "Connection lost";
        case kOpUnsupported:
            return "Operation unsupported";
        // kFailure has no case of its own and shares this text with unknown codes.
        default:
            return "Failure";
    }
}

Writer& Writer::u32(std::uint32_t v) {
    // Sends the highest byte first: 0x01020304 goes out as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
}

Writer& Writer::str(std::string_view s) { return bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Writer& Writer::bytes(const std::uint8_t* p, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    buf_.insert(buf_.end(), p, p + n);
    return *this;
}

// The flags word tells the reader which fields follow, so it must match them exactly. uid and gid,
// like atime and mtime, share a flag and are sent only as a pair; one alone is left out.
Writer& Writer::attrs(const Attrs& a) {
    std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                          (a.permissions ? kAttrPermissions : 0) | (a.atime && a.mtime ? kAttrTimes : 0);
    u32(flags);
    if (a.size) u64(*a.size);
    if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
    if (a.permissions) u32(*a.permissions);
    if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
    return *this;
}

// The length does not count its own four bytes: INIT with version 3 fills 9 bytes and gets length
// 5. The buffer is moved out, so this is the last call on a Writer.
std::vector<std::uint8_t> Writer::finish() {
    auto len = static_cast<std::uint32_t>(buf_.size() - 4);
    for (int i = 0; i < 4; ++i) buf_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    return std::move(buf_);
}

bool Reader::u8(std::uint8_t& v) {
    if (s_.size() - at_ < 1) return false;
    v = static_cast<std::uint8_t>(s_[at_++]);
    return true;
}

bool Reader::u32(std::uint32_t& v) {
    if (s_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s_[at_++]);
    return true;
}

bool Reader::u64(std::uint64_t& v) {
    if (s_.size() - at_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(s_[at_++]);
    return true;
}

bool Reader::str(std::string& v) {
    std::string_view view;
    if (!str(view)) return false;
    v.assign(view);
    return true;
}

// Compares the length with what remains instead of adding it to at_, so a huge length cannot
// overflow. The view is valid only as long as the body.
bool Reader::str(std::string_view& v) {
    std::uint32_t n = 0;
    if (!u32(n) || s_.size() - at_ < n) return false;
    v = s_.substr(at_, n);
    at_ += n;
    return true;
}

// Sets the fields named by the flags and leaves the others in a as they were.
bool Reader::attrs(Attrs& a) {
    std::uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
        std::uint64_t v = 0;
        if (!u64(v)) return false;
        a.size = v;
    }
    if (flags & kAttrUidGid) {
        std::uint32_t u = 0, g = 0;
        if (!u32(u) || !u32(g)) return false;
        a.uid = u;
        a.gid = g;
    }
    if (flags & kAttrPermissions) {
        std::uint32_t p = 0;
        if (!u32(p)) return false;
        a.permissions = p;
    }
    if (flags & kAttrTimes) {
        std::uint32_t at = 0, mt = 0;
        if (!u32(at) || !u32(mt)) return false;
        a.atime = at;
        a.mtime = mt;
    }
    // Extended pairs are read and dropped, because the position must end up past them for the next
    // entry of a NAME reply to be read correctly.
    if (flags & kAttrExtended) {
        std::uint32_t count = 0;
        if (!u32(count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string k, v;
            if (!str(k) || !str(v)) return false;
        }
    }
    return true;
}

}  // namespace orv::sftp
