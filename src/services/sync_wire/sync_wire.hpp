// The JSON records exchanged with the sync service: entities, notes, actions and answers.
#pragma once

#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_entities.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"
#include "services/sync_wire/sync_wire_response.hpp"
