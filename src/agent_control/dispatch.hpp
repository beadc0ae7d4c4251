#pragma once
// One control request: authentication (constant-time token comparison), protocol version,
// method selection, parameters, the method, and the reply with a public code alone. Failures
// are logged as one WARN event without their text.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_control/frames.hpp"
#include "core/error.hpp"

namespace tarvex::agent_control {

struct ControlServerState;

// Runs over the longer length, no early exit; the lengths take part.
[[nodiscard]] bool control_token_equals(std::string_view given, std::string_view expected);
// "invalid_request", "timeout", "forbidden" or "operation_failed", by the error's kind.
[[nodiscard]] std::string_view control_public_code(AppErrorKind kind);

[[nodiscard]] boost::asio::awaitable<ControlReply> dispatch_control_request(ControlRequest request,
                                                                            ControlServerState& server,
                                                                            std::string connection_id);

} // namespace tarvex::agent_control
