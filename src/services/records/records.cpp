#include "services/records/records.hpp"

#include "services/records/record_fields.hpp"

namespace orv {
json::Value host_json(const Host& h) { return record_fields::front_object<json::Value>(h); }

json::Value snippet_json(const Snippet& s) { return record_fields::front_object<json::Value>(s); }

json::Ordered identity_json(const Identity& i) { return record_fields::front_object<json::Ordered>(i); }

json::Ordered group_json(const Group& g) { return record_fields::front_object<json::Ordered>(g); }

json::Ordered closed_tab_json(const ClosedTab& t) { return record_fields::front_object<json::Ordered>(t); }

json::Ordered workspace_json(const OpencodeWorkspace& w) { return record_fields::front_object<json::Ordered>(w); }

json::Ordered mesh_device_json(const MeshSshAccessDevice& d) {
    json::Ordered o = json::Ordered::object();
    o["hostId"] = d.host_id;
    o["label"] = d.label;
    o["address"] = d.address;
    o["fingerprint"] = d.fingerprint;
    return o;
}

}  // namespace orv
