// Reusable logins: identities_get_all, identities_create, identities_delete. Credentials are stored and
// listed exactly as given (plain or sealed); nothing here opens or seals them.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"

namespace orv::commands {

// Fits identities into the generic list, create and delete handlers registered below, which take
// the database calls, the JSON form and the wire form from here. It must be declared before
// register_identities_commands, whose use of those handlers would otherwise instantiate the
// primary template.
template <>
struct RecordTraits<Identity> {
    static constexpr std::string_view plural = "identities";
    static constexpr std::string_view singular = "identity";
    static constexpr WireEntityType entity = WireEntityType::Identity;
    static constexpr bool gated = false;
    static Result<std::vector<Identity>> list(Database& db) { return db.list_identities(); }
    static Status insert(Database& db, const Identity& i) { return db.insert_identity(i); }
    static Status remove(Database& db, std::string_view id) { return db.delete_identity(id); }
    // Neither the AppState nor its vault is consulted, so listing works the same way whether or
    // not a key is at hand.
    static Result<json::Value> present(AppState&, const std::vector<Identity>& identities) {
        return json_array(identities, identity_json);
    }
    // The wire form comes from a registry helper, not from a from_ function on the wire type as
    // for groups.
    static WireEntity wire(const Identity& i) { return WireEntity{registry::wire_identity_from(i)}; }
};

void register_identities_commands(CommandTable& t) {
    t.add_async("identities_get_all", {}, list_records<Identity>);
    t.add_async("identities_create", {"identity"}, create_record<Identity>);
    t.add_async("identities_delete", {"id"}, delete_record<Identity>);
}

}  // namespace orv::commands
