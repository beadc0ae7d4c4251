#pragma once
// Most of this area's commands fail with a plain text: the message of their own, the display
// text of an application error, or the database's own text for a failed read.

#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace tarvex::goal {

// The result of an operation whose failure is the text its command answers as it stands: these
// commands answer display texts, so the text is the failure itself.
template <class T>
using DisplayTextResult = TextResult<T>;

// A read's failure: the database's text as it stands, other errors as their display text.
[[nodiscard]] inline std::string database_error_text(AppError const& error)
{
    return error.kind() == AppErrorKind::Storage ? error.message() : format_app_error(error);
}

} // namespace tarvex::goal
