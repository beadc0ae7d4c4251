#pragma once
// The document conversion command.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::office_runtime::commands {

// `request` converted inside the added projects; its failure is the display text.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_document_convert(dispatch::CommandContext& context);

[[nodiscard]] std::span<dispatch::CommandEntry const> document_conversion_commands();

} // namespace tarvex::office_runtime::commands
