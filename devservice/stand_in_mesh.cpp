// The mesh broker's enrolment configuration: the account's control server (the stand-in mesh daemon only
// records it) and the account id.
#include "stand_in.hpp"

namespace devservice {

Response StandIn::mesh_endpoint(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return Response::json(R"({"status":-5,"message":"not logged in"})", 401);
    if (req.method == "GET" && req.path() == "/api/terminal/mesh/enrollment/configuration") {
        nlohmann::json data = {{"login_server", "https://" + req.host() + "/mesh-control"}, {"account", accounts_.at(s->account).id}};
        return Response::json(nlohmann::json{{"status", 0}, {"message", nullptr}, {"data", data}}.dump());
    }
    return Response::json(R"({"error":"not_found"})", 404);
}

}  // namespace devservice
