#pragma once
// What the front-end sees of one runtime event: nothing, or one projected event object naming
// the kind of activity (turn, session, message, thinking, queue, plan, compaction, retry, tool),
// the runtime event it came from and the phase it marks. Builds objects only.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace tarvex::agent_runtime {

class RunTable;

// The projected event of a runtime event. The two session events need the run's runtime session
// id; without one (the run is unknown) they project to nothing.
[[nodiscard]] std::optional<nlohmann::json> project_run_event(std::string_view type, nlohmann::json const& event,
                                                              std::optional<std::string> const& runtime_session_id);

// The same, looking the runtime session id up in the run table (shared lock) for the session
// events only.
[[nodiscard]] boost::asio::awaitable<std::optional<nlohmann::json>>
apply_tool_execution_update(RunTable& runs, std::string run_id, std::string type, nlohmann::json const& event);

} // namespace tarvex::agent_runtime
