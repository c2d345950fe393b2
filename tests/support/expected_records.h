/* What the plugin publishes for a status and a change, rendered as EventBook::take renders the
 * records (records.h): the expectations of the end-to-end tests, the fault table and the soak. */
#pragma once

#include <string>
#include <vector>

#include "radar_service_core.h"

namespace test_support {

/* The declarations of a start-up on radar channel channel, in their order: the channel's failure
 * events (the tampering and scene-change events right after "Saturation"), then the Any events. */
std::vector<std::string> declarations_of (const std::vector<radar_service::Reason> &reasons, int channel = 1);

/* The updates that one change of reason to state makes, in their order. */
std::vector<std::string> updates_of (const radar_service::Reason &reason, bool state, int channel = 1);

} // namespace test_support
