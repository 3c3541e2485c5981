// The coverage migration as the service coordinates it: "begin" opens the account's operation under the hash
// of the device's secret, "inventory" lists every command body the account stores, "fields" stages the
// device's sealed replacements (each checked against the hash of the value it replaces), "commit" writes
// them and switches the account's coverage on, "abort" drops the operation. Two devices of one account see
// the same state. A test can stop the operation after any step (control path /coverage_stop).
#include <openssl/sha.h>

#include <cstdio>

#include "stand_in.hpp"

namespace devservice {
namespace {

using json = nlohmann::json;

// The rest of the path after this prefix is the operation's name, so coverage_ops expects to be
// called only for paths that begin with it.
constexpr std::string_view kOpsPath = "/api/terminal/vault/coverage/";

// 64 lowercase hex digits. The hashes a device sends are compared with this as plain text, so the
// same digest in capitals would not match.
std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string out;
    // Two digits and the terminating NUL that snprintf writes. The format keeps leading zeros, so
    // byte 10 becomes "0a".
    char two[3];
    for (unsigned char c : d) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

Response ok(json data) { return Response::json(json{{"status", 0}, {"data", std::move(data)}}.dump()); }
// The HTTP status is repeated in the body, where a success carries 0 instead; the code goes into
// "detail".
Response refuse(unsigned status, const char* code) {
    return Response::json(json{{"status", status}, {"detail", code}}.dump(), status);
}

bool is_text(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

// The value at a fields path inside a stored record; null when the place does not exist.
json* place(json& record, const json& path) {
    // Walks one segment at a time: a text steps into an object, an unsigned number into an array.
    // ["extra","startup_commands",1,"command"] thus reaches the second entry's command. Each step
    // is tested before it is taken, so the walk never creates a key, and a negative or too large
    // index gives null.
    json* at = &record;
    for (const auto& seg : path) {
        if (seg.is_string() && at->is_object() && at->contains(seg.get<std::string>()))
            at = &(*at)[seg.get<std::string>()];
        else if (seg.is_number_unsigned() && at->is_array() && seg.get<std::size_t>() < at->size())
            at = &(*at)[seg.get<std::size_t>()];
        else
            return nullptr;
    }
    return at;
}

void add_item(json& out, const std::string& store, const std::string& id, json path, const json& value, bool clear) {
    // Callers pass null for a field the record lacks; that, other types and empty texts hold no
    // command body and are left out.
    if (!value.is_string() || value.get<std::string>().empty()) return;
    // The device sends old_hash back with its replacement, and fields() compares it with the value
    // stored by then, which is how an edit made in between is noticed.
    json item = {{"store", store},
                 {"entity_id", id},
                 {"path", std::move(path)},
                 {"current_value", value},
                 {"old_hash", sha256_hex(value.get<std::string>())}};
    if (clear) item["clear_scalar"] = true;
    out.push_back(std::move(item));
}

// Every command body the account stores; a host's single command is to be cleared when its list has entries.
json inventory_of(const sync::Account& account) {
    json out = json::array();
    if (auto hosts = account.records.find("hosts"); hosts != account.records.end()) {
        for (const auto& [id, record] : hosts->second) {
            const json* list = nullptr;
            if (record.contains("extra") && record["extra"].is_object() && record["extra"].contains("startup_commands"))
                list = &record["extra"]["startup_commands"];
            // An empty list counts as none, so the host's single command is then listed for
            // replacement and not for clearing.
            const bool has_list = list != nullptr && list->is_array() && !list->empty();
            // For a host with startup_command "a" and one list entry with command "b", this adds
            // "a" marked clear_scalar, and the loop below adds "b" under
            // ["extra","startup_commands",0,"command"] without the mark.
            add_item(out, "hosts", id, json::array({"startup_command"}), record.value("startup_command", json()),
                     has_list);
            if (!has_list) continue;
            for (std::size_t i = 0; i < list->size(); ++i)
                if ((*list)[i].is_object())
                    add_item(out, "hosts", id, json::array({"extra", "startup_commands", i, "command"}),
                             (*list)[i].value("command", json()), false);
        }
    }
    if (auto snippets = account.records.find("snippets"); snippets != account.records.end())
        for (const auto& [id, record] : snippets->second)
            add_item(out, "snippets", id, json::array({"command"}), record.value("command", json()), false);
    return out;
}

// Whether the body names the account's operation with its secret.
std::optional<Response> check_proof(const sync::Account& account, const json& body) {
    // An empty result means that the proof holds. The tests go from shape (400) over the operation
    // (404) to the secret (403).
    const auto& op = account.coverage_operation;
    if (!is_text(body, "operation_id") || !is_text(body, "secret")) return refuse(400, "vault_coverage_invalid_shape");
    // The null test must come first: no operation is open then, and indexing a const null json by
    // key throws.
    if (op.is_null() || op["operation_id"] != body["operation_id"]) return refuse(404, "coverage_operation_not_found");
    // Only the hash given at begin is stored; the device now shows the secret itself, which is
    // hashed here for the comparison.
    if (op["secret_hash"] != sha256_hex(body["secret"].get<std::string>()))
        return refuse(403, "invalid_initiator_proof");
    return std::nullopt;
}

Response begin(sync::Account& account, const json& body, const std::string& initiator) {
    // The null defaults let an absent or wrongly typed field simply compare unequal, where a typed
    // read would throw.
    if (body.value("capability", json()) != "commands-e2ee-1" || body.value("confirm", json()) != true ||
        !is_text(body, "operation_id") || !is_text(body, "secret_hash"))
        return refuse(400, "vault_coverage_invalid_shape");
    if (account.commands_covered()) return refuse(409, "vault_coverage_already_enabled");
    const auto& op = account.coverage_operation;
    // One operation per account at a time. Repeating begin with the same id succeeds and keeps
    // what is already staged; another id is turned away as busy.
    if (!op.is_null()) {
        if (op["operation_id"] != body["operation_id"]) return refuse(409, "vault_coverage_busy");
        return ok(json::object());
    }
    // The initiator's own last announcement may predate the edits its preparation just sent.
    for (const auto& [client, seen] : account.readiness)
        if (client != initiator && seen.first.empty()) return refuse(409, "vault_coverage_devices_not_ready");
    // Nothing in the records changes yet. "fields" starts as an empty object that fields() fills
    // and commit() reads.
    account.coverage_operation = {{"operation_id", body["operation_id"]},
                                  {"secret_hash", body["secret_hash"]},
                                  {"vault_id", body.value("vault_id", json())},
                                  {"state", "staging"},
                                  {"fields", json::object()}};
    return ok(json::object());
}

// Needs an open operation, which check_proof has established before the call. A call takes at most
// 100 items, and further calls add to the same staging area. Items are staged as they pass, so
// those ahead of a refused one stay staged.
Response fields(sync::Account& account, const json& body) {
    if (!body.contains("items") || !body["items"].is_array() || body["items"].size() > 100)
        return refuse(400, "vault_coverage_invalid_shape");
    auto& staged = account.coverage_operation["fields"];
    for (const auto& item : body["items"]) {
        if (!is_text(item, "store") || !is_text(item, "entity_id") || !item.contains("path") ||
            !item["path"].is_array() || !is_text(item, "old_hash"))
            return refuse(400, "vault_coverage_invalid_shape");
        // A store or record that is gone is answered as a conflict, like a changed value, and not
        // as a 404.
        auto store = account.records.find(item["store"].get<std::string>());
        if (store == account.records.end()) return refuse(409, "vault_coverage_field_conflict");
        auto record = store->second.find(item["entity_id"].get<std::string>());
        if (record == store->second.end()) return refuse(409, "vault_coverage_field_conflict");
        // place() wants a json it may change, so the lookup runs on a copy and the stored record
        // stays untouched.
        json copy = record->second;
        const json* current = place(copy, item["path"]);
        if (current == nullptr || !current->is_string() || sha256_hex(current->get<std::string>()) != item["old_hash"])
            return refuse(409, "vault_coverage_field_conflict");
        // An item without a text to write is accepted only when it confirms the clearing
        // explicitly.
        if (!item.value("new_value", json()).is_string() && item.value("confirm_scalar_clear", false) != true)
            return refuse(400, "vault_coverage_invalid_shape");
        // The key joins store, id and path, for example hosts/h1/["startup_command"], so staging
        // the same place again replaces the earlier item.
        staged[item["store"].get<std::string>() + "/" + item["entity_id"].get<std::string>() + "/" +
               item["path"].dump()] = item;
    }
    return ok(json::object());
}

// Writes the staged items; every body must end up sealed, else nothing is written.
Response commit(sync::Account& account) {
    // All edits go into this copy. The refusal below returns before anything is assigned back,
    // which leaves the account and its open operation as they were.
    auto records = account.records;
    for (const auto& [_, item] : account.coverage_operation["fields"].items()) {
        auto& record = records[item["store"].get<std::string>()][item["entity_id"].get<std::string>()];
        // A confirmed clear without a new_value writes null and keeps the key. A path that leads
        // nowhere is skipped.
        if (json* at = place(record, item["path"])) *at = item.value("new_value", json());
    }
    // Looks at every host and snippet, not just the staged ones, so a single body that was never
    // staged and is not sealed holds up the whole commit.
    for (const auto& [store, type] : {std::pair{"hosts", "host"}, std::pair{"snippets", "snippet"}})
        for (const auto& [id, record] : records[store])
            if (!sync::bodies_sealed(type, record)) return refuse(409, "vault_coverage_incomplete");
    for (const auto* store : {"hosts", "snippets"}) {
        account.records[store] = records[store];
        account.forget_texts(store);
        // One stamp for the whole store: every record in it gets the same new time, including
        // those the commit did not alter.
        auto t = sync::stamp(account, store);
        for (const auto& [id, _] : records[store]) account.record_mtimes[store][id] = t;
    }
    account.vault_coverage = {{"revision", 1}, {"enabled", json::array({"commands-e2ee-1"})}, {"state", "active"}};
    // Built while the operation still exists, since its id is needed here and the operation is
    // dropped below.
    json answer = {{"operation_id", account.coverage_operation["operation_id"]},
                   {"vault_coverage", account.vault_coverage}};
    // The secret's hash is kept next to the answer so that repeated_commit can check the proof
    // after the operation is gone.
    account.committed_operation = {{"operation_id", account.coverage_operation["operation_id"]},
                                   {"secret_hash", account.coverage_operation["secret_hash"]},
                                   {"answer", answer}};
    account.coverage_operation = nullptr;
    return ok(answer);
}

// A commit repeated after it went through: the same answer for the same proof.
std::optional<Response> repeated_commit(const sync::Account& account, const json& body) {
    const auto& done = account.committed_operation;
    // An empty result is no refusal: coverage_ops goes on to check_proof, which then decides.
    if (done.is_null() || !is_text(body, "operation_id") || !is_text(body, "secret")) return std::nullopt;
    if (done["operation_id"] != body["operation_id"] ||
        done["secret_hash"] != sha256_hex(body["secret"].get<std::string>()))
        return std::nullopt;
    return ok(done["answer"]);
}

}  // namespace

// Runs one step: the session gives the account, the rest of the path gives the operation, and the
// stop a test may have set is applied after the step has done its work. Early returns skip both
// that stop and save().
Response StandIn::coverage_ops(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return Response::json(R"({"status":-5,"message":"session expired"})", 401);
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse(400, "vault_coverage_invalid_shape");
    auto& account = sync_[s->account];
    const auto op = req.path().substr(kOpsPath.size());
    // A stopped account answers 503 to all but abort. Abort drops the operation but does not lift
    // the stop; stop_coverage does that.
    if (account.coverage_stopped && op != "abort") return refuse(503, "coverage_stopped");
    // The answer that stays when the name matches none of the steps below.
    Response answer = refuse(404, "coverage_operation_not_found");
    if (op == "begin") {
        answer = begin(account, body, req.header("ov-client-id"));
    } else if (op == "commit") {
        // Has to come before check_proof: the first commit cleared the operation, so a repeat
        // would be told 404 there.
        if (auto again = repeated_commit(account, body)) return *again;
    }
    // Begin is not in this group, as it opens the operation and brings only the secret's hash.
    if (op == "inventory" || op == "fields" || op == "commit" || op == "abort") {
        if (auto refused = check_proof(account, body)) return *refused;
        if (op == "inventory") answer = ok(json{{"inventory", inventory_of(account)}});
        if (op == "fields") answer = fields(account, body);
        if (op == "commit") answer = commit(account);
        if (op == "abort") {
            account.coverage_operation = nullptr;
            answer = ok(json::object());
        }
    }
    // Only a step that succeeded triggers the stop, and its effect remains. With after "commit"
    // and lose_answer, the records are written but the device sees 503; once the stop is lifted,
    // its repeated commit gets the stored answer.
    if (answer.status == 200 && op == account.coverage_stop_after) {
        account.coverage_stopped = true;
        if (account.coverage_lose_answer) answer = refuse(503, "coverage_stopped");
    }
    save();
    return answer;
}

Response StandIn::stop_coverage(const json& body) {
    auto& account = sync_[body.value("account", default_account_)];
    const auto after = body.value("after", json());
    // Without a text in "after" the stop point is empty, which matches no step that succeeds.
    // Posting {} therefore lifts a stop on the default account and sets no new one.
    account.coverage_stop_after = after.is_string() ? after.get<std::string>() : std::string();
    account.coverage_stopped = false;
    account.coverage_lose_answer = body.value("lose_answer", false);
    return Response::json("{}");
}

}  // namespace devservice
