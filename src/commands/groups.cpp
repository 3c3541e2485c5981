// Host groups: groups_get_all, groups_create, groups_delete.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"

namespace orv::commands {

// Supplies the Group-specific parts of the generic list, create and delete handlers that
// register_groups_commands instantiates below. It must stay above that function, since C++ wants a
// specialization declared before the first use that would instantiate the primary template.
template <>
struct RecordTraits<Group> {
    static constexpr std::string_view plural = "groups";
    static constexpr std::string_view singular = "group";
    static constexpr WireEntityType entity = WireEntityType::Group;
    static constexpr bool gated = false;
    static Result<std::vector<Group>> list(Database& db) { return db.list_groups(); }
    static Status insert(Database& db, const Group& g) { return db.insert_group(g); }
    static Status remove(Database& db, std::string_view id) { return db.delete_group(id); }
    // Builds the reply from the rows alone; the AppState goes unused, so a group's JSON does not
    // depend on the vault.
    static Result<json::Value> present(AppState&, const std::vector<Group>& groups) {
        return json_array(groups, group_json);
    }
    static WireEntity wire(const Group& g) { return WireEntity{WireGroup::from_group(g)}; }
};

void register_groups_commands(CommandTable& t) {
    t.add_async("groups_get_all", {}, list_records<Group>);
    t.add_async("groups_create", {"group"}, create_record<Group>);
    t.add_async("groups_delete", {"id"}, delete_record<Group>);
}

}  // namespace orv::commands
