// A restore's journal and commit record.
#include "services/agents/opencode_workspace_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "paths/paths.hpp"

namespace orv::opencode_workspace_service::restore_detail {

namespace fs = std::filesystem;

namespace {

// How much of the target's name the hidden name beside it repeats (a file name holds at most 255 bytes).
constexpr std::size_t kNameKept = 64;

std::string nul_joined(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f;
        out += '\0';
    }
    return out;
}

// A record's seal (FNV-1a of its text), its last field: a record cut short, emptied, overwritten or edited
// no longer matches it.
std::string seal_of(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return fmt::format("{:016x}", h);
}

std::string sealed(const std::vector<std::string>& fields) {
    auto body = nul_joined(fields);
    return body + seal_of(body) + '\0';
}

// The fields of a sealed record, when its seal matches.
std::optional<std::vector<std::string>> unsealed(std::string_view text) {
    auto fields = nul_fields(text);
    if (!fields || fields->size() < 2) return std::nullopt;
    const auto seal = fields->back();
    if (seal_of(text.substr(0, text.size() - seal.size() - 1)) != seal) return std::nullopt;
    fields->pop_back();
    return fields;
}

std::string short_name(const fs::path& target) {
    auto name = target.filename().string();
    return name.size() > kNameKept ? name.substr(0, kNameKept) : name;
}

// A path a journal names below the target: "/"-separated plain components.
std::optional<RelPath> journal_rel(const std::string& text) {
    RelPath parts;
    std::size_t at = 0;
    for (;;) {
        auto end = text.find('/', at);
        auto part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(part);
        if (end == std::string::npos) return parts;
        at = end + 1;
    }
}

// The folders and files of a commit record, from the field `from` on to its end mark.
std::optional<RestorePlan> commit_entries(const std::vector<std::string>& fields, std::size_t from) {
    if (fields.size() <= from || fields.back() != kCommitEnd) return std::nullopt;
    RestorePlan plan;
    for (std::size_t i = from; i + 1 < fields.size();) {
        const auto& kind = fields[i];
        if (kind == "d" && i + 2 < fields.size()) {
            auto rel = journal_rel(fields[i + 1]);
            if (!rel) return std::nullopt;
            plan.missing.push_back(std::move(*rel));
            i += 2;
        } else if (kind == "f" && i + 3 < fields.size()) {
            auto rel = journal_rel(fields[i + 1]);
            const auto& ino = fields[i + 2];
            RestorePlan::File f;
            if (!rel || std::from_chars(ino.data(), ino.data() + ino.size(), f.staged).ec != std::errc{})
                return std::nullopt;
            f.parts = std::move(*rel);
            plan.files.push_back(std::move(f));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return plan;
}

bool plausible(const Journal& j, const std::string& tag) {
    return j.target.is_absolute() && j.target.has_filename() && j.tag == tag &&
           j.tag.find_first_of("/.") == std::string::npos;
}

}  // namespace

// Writes a file whole: a kill leaves it whole or absent.
Unit write_whole(const fs::path& path, std::string_view text) {
    const auto part = sidecar(path, kPartSuffix);
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(io_errno(errno));
    if (auto w = write_all(fd.get(), text); !w || ::fsync(fd.get()) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(part.c_str());
        return std::unexpected(w ? io_errno(err) : WorkspaceError::io(w.error()));
    }
    sync_directory(path.parent_path());
    return {};
}

std::optional<std::vector<std::string>> nul_fields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string_view::npos) return std::nullopt;
        fields.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

fs::path beside_path(const fs::path& target, const std::string& tag) {
    return target.parent_path() / (std::string(kRestoreMark) + tag + "-" + short_name(target));
}

std::string inside_name(const std::string& tag) { return std::string(kRestoreMark) + tag; }

fs::path sidecar(const fs::path& journal, std::string_view suffix) { return journal.string() + std::string(suffix); }

// The copy of the commit record kept in the staging folder itself.
fs::path staged_commit(const fs::path& staging) { return staging / std::string(kCommitCopy); }

// Notes a mark beside the journal, made durable.
Unit note_mark(const fs::path& journal, std::string_view suffix) {
    Fd mark(::open(sidecar(journal, suffix).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark.ok() || ::fsync(mark.get()) != 0) return std::unexpected(io_errno(errno));
    sync_directory(journal.parent_path());
    return {};
}

Unit note_commit(const fs::path& journal, const fs::path& staging, std::string_view text) {
    if (auto noted = write_whole(sidecar(journal, kCommitSuffix), text); !noted) return noted;
    if (auto marked = note_mark(journal, kMovingSuffix); !marked) return marked;
    return write_whole(staged_commit(staging), text);
}

void mark_undo(const fs::path& journal) { (void)note_mark(journal, kUndoSuffix); }

void forget_commit(const fs::path& journal, const fs::path& staging) {
    ::unlink(sidecar(journal, kMovingSuffix).c_str());
    sync_directory(journal.parent_path());
    if (!staging.empty()) {
        ::unlink(staged_commit(staging).c_str());
        sync_directory(staging);
    }
    ::unlink(sidecar(journal, kCommitSuffix).c_str());
    sync_directory(journal.parent_path());
}

void remove_journal(const fs::path& journal) {
    for (auto suffix : {kMovingSuffix, kCommitSuffix, kUndoSuffix}) ::unlink(sidecar(journal, suffix).c_str());
    ::unlink(sidecar(sidecar(journal, kCommitSuffix), kPartSuffix).c_str());
    ::unlink(journal.c_str());
}

// Creates the journal, locked, and writes it out whole before anything it names is made: a kill while it is
// written leaves only its ".part", which names nothing made yet.
WorkspaceResult<std::pair<Fd, fs::path>> write_journal(const fs::path& dir, const std::string& tag,
                                                       const fs::path& target) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    ::chmod(dir.c_str(), 0700);
    auto path = dir / (std::string(kJournalPrefix) + tag);
    const auto part = sidecar(path, kPartSuffix);
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(io_errno(errno));
    const auto text = sealed({std::string(kJournalMagic), target.string(), tag});
    if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0 ||
        ::rename(part.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(part.c_str());
        return std::unexpected(io_errno(err));
    }
    sync_directory(dir);
    return std::pair{std::move(fd), std::move(path)};
}

// Written field by field into the one text, as `sealed` would join them: a restore of many files holds no list
// of its fields beside the record.
std::string commit_text(const fs::path& target, const std::string& tag, const RestorePlan& plan) {
    std::string body;
    auto add = [&](std::string_view field) {
        body.append(field);
        body.push_back('\0');
    };
    add(kCommitMagic);
    add(target.string());
    add(tag);
    for (const auto& d : plan.missing) {
        add("d");
        add(joined(d));
    }
    for (const auto& f : plan.files) {
        add("f");
        add(joined(f.parts));
        add(std::to_string(f.staged));
    }
    add(kCommitEnd);
    body.append(seal_of(body));
    body.push_back('\0');
    return body;
}

// The journal a text holds, when it is whole and was written for the restore tagged `tag`.
std::optional<Journal> read_journal(std::string_view text, const std::string& tag) {
    std::optional<Journal> j;
    if (auto fields = unsealed(text); fields && fields->size() == 3 && (*fields)[0] == kJournalMagic)
        j = Journal{(*fields)[1], (*fields)[2], false};
    else if (auto legacy = nul_fields(text); legacy && legacy->size() == 3 && (*legacy)[0] == kUnsealedJournalMagic)
        j = Journal{(*legacy)[1], (*legacy)[2], true};
    if (j && !plausible(*j, tag)) j.reset();
    return j;
}

CommitCopy read_commit(const fs::path& path, const Journal& j) {
    CommitCopy c;
    auto text = read_whole_file(path);
    if (!text) {
        c.present = text.error() != ENOENT;
        return c;
    }
    c.present = true;
    c.text = *text;
    if (auto fields = unsealed(*text); fields && fields->size() >= 3 && (*fields)[0] == kCommitMagic) {
        if ((*fields)[1] == j.target.string() && (*fields)[2] == j.tag) c.plan = commit_entries(*fields, 3);
    } else if (auto legacy = nul_fields(*text);
               j.unsealed && legacy && !legacy->empty() && (*legacy)[0] == kUnsealedCommitMagic) {
        c.plan = commit_entries(*legacy, 1);
    }
    return c;
}

// The target and tag a sealed commit record names, for a journal that cannot be read.
std::optional<Journal> journal_from_commit(const fs::path& path, const std::string& tag) {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    auto fields = unsealed(*text);
    if (!fields || fields->size() < 3 || (*fields)[0] != kCommitMagic) return std::nullopt;
    Journal j{(*fields)[1], (*fields)[2], false};
    if (!plausible(j, tag)) return std::nullopt;
    return j;
}

}  // namespace orv::opencode_workspace_service::restore_detail
