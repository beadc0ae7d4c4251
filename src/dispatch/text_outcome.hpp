#pragma once
// For areas whose operations fail with a plain text: the result as a command's answer, the text
// as its failure.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "dispatch/command.hpp"

namespace tarvex::dispatch {

// The failure is a text because it is the answer itself, shown as it stands.
template <class T>
[[nodiscard]] CommandResult<T> text_outcome(TextResult<T> result)
{
    if (!result)
        return std::unexpected(CommandError::text(std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// The same for an area whose failures are application errors that each carry their answer as
// their message.
template <class T>
[[nodiscard]] CommandResult<T> text_outcome(Result<T> result)
{
    if (!result)
        return std::unexpected(CommandError::text(std::move(result).error().message()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace tarvex::dispatch
