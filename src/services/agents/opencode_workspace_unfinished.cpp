// The start-up finishing of what a killed restore left: each file's place proven from its journal and commit
// record, then the moves finished (or undone), and otherwise the staging folder kept and named.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "services/agents/opencode_workspace_journal.hpp"
#include "services/agents/opencode_workspace_moves.hpp"

namespace orv::opencode_workspace_service {

namespace fs = std::filesystem;

namespace {

using namespace restore_detail;

// What a killed restore left, as far as its journal and commit records show it.
struct Assessed {
    std::optional<Journal> journal;   // from the journal, else from a sealed commit record
    fs::path staging;                 // where it is found; empty when it is not
    bool committed = false;           // a copy of the commit record is there, or the mark that files move
    std::optional<RestorePlan> plan;  // the moves, when every copy there is whole and they agree
    bool undo = false;
};

Assessed assess(const fs::path& journal, const std::string& tag) {
    Assessed a;
    if (auto text = read_whole_file(journal)) a.journal = read_journal(*text, tag);
    if (!a.journal) a.journal = journal_from_commit(sidecar(journal, kCommitSuffix), tag);
    if (!a.journal) return a;
    for (const auto& candidate : {beside_path(a.journal->target, tag), a.journal->target / inside_name(tag)})
        if (exists_here(candidate)) a.staging = candidate;
    a.undo = exists_here(sidecar(journal, kUndoSuffix));
    const auto side = read_commit(sidecar(journal, kCommitSuffix), *a.journal);
    const auto kept = a.staging.empty() ? CommitCopy{} : read_commit(staged_commit(a.staging), *a.journal);
    // The mark that the files move stays until both copies are dropped: with neither copy readable, what the
    // staging folder holds is not known.
    a.committed = side.present || kept.present || exists_here(sidecar(journal, kMovingSuffix));
    // A copy that cannot be read is passed over for the other; two whole copies that differ prove nothing.
    if (side.plan && kept.plan && side.text != kept.text) return a;
    a.plan = side.plan ? side.plan : kept.plan;
    return a;
}

// Where one file of a killed restore is: put in place (the target holds the staged copy), not moved yet
// (the staging folder still holds it), or neither, which nothing here can prove either way.
enum class Where { Placed, Unmoved, Unknown };

Where where_is(int target, int staging, const RestorePlan::File& f) {
    struct stat st {};
    if (stat_entry(target, f.parts, st) && st.st_ino == f.staged) return Where::Placed;
    if (stat_entry(staging, under(kNewTree, f.parts), st) && st.st_ino == f.staged) return Where::Unmoved;
    return Where::Unknown;
}

// Why a killed restore cannot be finished or undone here; empty when it can.
std::string why_unprovable(const Assessed& a) {
    if (!a.journal) return "its journal cannot be read";
    if (a.committed && !a.plan) return "its record of the files to move cannot be read or does not match";
    if (!a.plan) return "";
    if (a.staging.empty()) return a.journal->unsealed ? "its staging folder is not where its journal says" : "";
    Fd target(::open(a.journal->target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd stage(::open(a.staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.ok() || !stage.ok()) return "its folder cannot be opened: " + os_error_text(errno);
    for (const auto& f : a.plan->files)
        if (where_is(target.get(), stage.get(), f) == Where::Unknown)
            return "the file " + joined(f.parts) + " is neither the restored copy nor the one waiting to be moved";
    return "";
}

// Where the staging folder is, or how it is named when no journal says where.
std::string staging_text(const Assessed& a, const std::string& tag) {
    if (!a.staging.empty()) return a.staging.string();
    if (a.journal) return beside_path(a.journal->target, tag).string();
    return "a folder named " + std::string(kRestoreMark) + tag + "-<folder name> beside the restored folder, or " +
           inside_name(tag) + " inside it";
}

// Keeps a killed restore for the next start: the log names its staging folder.
bool keep_unfinished(const fs::path& journal, const std::string& tag, const Assessed& a, const std::string& why) {
    log::at(log::Level::Warn, kTarget,
            "[OpencodeWorkspace] restore cut short cannot be finished: {} target:{} journal:{} staging kept:{}", why,
            a.journal ? a.journal->target.string() : std::string("unknown"), journal.string(), staging_text(a, tag));
    return false;
}

// Moves what a killed restore left in its staging folder: forward when it was putting its files in place,
// back when it was undoing that. Every file's place was proven first. False when the staging folder must be
// kept.
bool finish_moving(const Journal& j, const fs::path& staging, const RestorePlan& plan, bool undo) {
    Fd target(::open(j.target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd stage(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.ok() || !stage.ok()) return false;
    bool whole = true;
    if (undo) {
        for (auto f = plan.files.rbegin(); f != plan.files.rend(); ++f)
            whole = take_back(target.get(), stage.get(), *f) && whole;
        for (auto d = plan.missing.rbegin(); d != plan.missing.rend(); ++d) remove_made_folder(target.get(), *d);
        if (whole)
            log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore undone after a restart target:{}",
                    j.target.string());
        return whole;
    }
    for (const auto& d : plan.missing)
        if (auto made = make_folder(target.get(), d, 0755); !made) {
            log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore finish target:{} error:{}",
                    j.target.string(), made.error().display());
            whole = false;
        }
    for (const auto& f : plan.files)
        if (auto placed = put_in_place(target.get(), stage.get(), f); !placed) {
            log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore finish target:{} error:{}",
                    j.target.string(), placed.error().display());
            whole = false;
        }
    if (whole)
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore finished after a restart target:{} files:{}",
                j.target.string(), plan.files.size());
    return whole;
}

// Finishes one killed restore; false when its journal (and its staging folder) must be kept.
bool finish_one(const fs::path& journal, const std::string& tag, std::vector<fs::path>& done) {
    const auto a = assess(journal, tag);
    if (auto why = why_unprovable(a); !why.empty()) return keep_unfinished(journal, tag, a, why);
    const auto& j = *a.journal;
    if (a.plan && !a.staging.empty()) {
        if (!finish_moving(j, a.staging, *a.plan, a.undo))
            return keep_unfinished(journal, tag, a, "its files could not all be moved");
        done.push_back(j.target);
        // The files moved: what the staging folder still holds is what the restore replaced.
        forget_commit(journal, a.staging);
    } else if (a.plan) {
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore staging folder gone target:{} journal:{}",
                j.target.string(), journal.string());
    }
    if (a.staging.empty()) return true;
    if (!remove_tree(a.staging)) return false;
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore leftover removed path:{}", a.staging.string());
    done.push_back(a.staging);
    return true;
}

// A journal of the restore that swapped whole folders: the target, the staging folder and the earlier
// workspace set aside, all beside the target. The earlier workspace goes back where only it is left; the
// rest is removed. One that cannot be read, or that names other folders, is kept.
bool finish_swap(const std::vector<std::string>& fields, const fs::path& journal, std::vector<fs::path>& done) {
    const auto keep = [&] {
        log::at(log::Level::Warn, kTarget,
                "[OpencodeWorkspace] restore cut short cannot be finished: its journal cannot be read journal:{} "
                "staging kept:{}",
                journal.string(), fields.size() > 2 ? fields[2] : std::string("unknown"));
        return false;
    };
    if (fields.size() != 4) return keep();
    const fs::path target = fields[1], staging = fields[2], aside = fields[3];
    for (const auto* p : {&staging, &aside})
        if (!target.is_absolute() || p->parent_path() != target.parent_path() ||
            !p->filename().string().starts_with(kRestoreMark))
            return keep();
    if (!exists_here(target) && exists_here(aside) && ::rename(aside.c_str(), target.c_str()) == 0) {
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore put the earlier workspace back target:{}",
                target.string());
        done.push_back(target);
    }
    bool whole = true;
    for (const auto* left : {&staging, &aside}) {
        if (!exists_here(*left)) continue;
        if (!remove_tree(*left)) {
            whole = false;
            continue;
        }
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore leftover removed path:{}", left->string());
        done.push_back(*left);
    }
    return whole;
}

// The journals under the folder that no running restore holds: their paths and tags. A sealed commit record
// whose journal is gone counts as its journal.
// With `tidy`, what a journal kept beside it is removed where the journal is gone.
std::vector<std::pair<fs::path, std::string>> idle_journals(const fs::path& journal_dir, bool tidy,
                                                            std::vector<Fd>& held) {
    std::vector<std::pair<fs::path, std::string>> out;
    Fd dir(::open(journal_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return out;
    const auto names = names_in(dir.get());
    const std::set<std::string> all(names.begin(), names.end());
    for (const auto& name : names) {
        if (!name.starts_with(kJournalPrefix)) continue;
        const auto dot = name.find('.');
        const auto base = name.substr(0, dot);
        const auto tag = base.substr(kJournalPrefix.size());
        const auto path = journal_dir / base;
        if (dot != std::string::npos) {
            if (all.contains(base)) continue;
            if (name == base + std::string(kCommitSuffix) && journal_from_commit(journal_dir / name, tag)) {
                out.emplace_back(path, tag);
                continue;
            }
            // What a journal keeps beside it goes with it; without the journal it is left over.
            if (tidy) ::unlink((journal_dir / name).c_str());
            continue;
        }
        Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // A journal still locked belongs to a restore under way.
        if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        held.push_back(std::move(fd));
        out.emplace_back(path, tag);
    }
    return out;
}

}  // namespace

std::vector<fs::path> finish_interrupted_restores(const fs::path& journal_dir) {
    std::vector<fs::path> done;
    std::vector<Fd> held;
    for (const auto& [path, tag] : idle_journals(journal_dir, true, held)) {
        auto text = read_whole_file(path);
        auto fields = text ? nul_fields(*text) : std::nullopt;
        const bool whole = fields && !fields->empty() && fields->front() == kSwapJournalMagic
                               ? finish_swap(*fields, path, done)
                               : finish_one(path, tag, done);
        if (whole) remove_journal(path);
    }
    return done;
}

std::vector<UnfinishedRestore> unfinished_restores(const fs::path& journal_dir) {
    std::vector<UnfinishedRestore> out;
    std::vector<Fd> held;
    for (const auto& [path, tag] : idle_journals(journal_dir, false, held)) {
        auto text = read_whole_file(path);
        auto fields = text ? nul_fields(*text) : std::nullopt;
        if (fields && fields->size() == 4 && fields->front() == kSwapJournalMagic) {
            out.push_back({(*fields)[1], (*fields)[2], path, "it was cut short"});
            continue;
        }
        const auto a = assess(path, tag);
        auto why = why_unprovable(a);
        out.push_back({a.journal ? a.journal->target : fs::path(), staging_text(a, tag), path,
                       why.empty() ? "its files could not all be moved" : why});
    }
    return out;
}

}  // namespace orv::opencode_workspace_service
