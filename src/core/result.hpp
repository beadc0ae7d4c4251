#pragma once
// Result<T> and the one-word propagation macros.

#include <expected>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tarvex {

template <class T>
using Result = std::expected<T, AppError>;

// The result of a function whose documented failure is a plain text that its caller shows or
// passes on as it stands.
template <class T>
using TextResult = std::expected<T, std::string>;

} // namespace tarvex

// TRY(expr): the value of a successful expected, or return its error from the
// enclosing function. Works for any std::expected whose error converts.
#define TRY(expression)                                          \
    ({                                                           \
        auto _tarvex_try_result = (expression);                  \
        if (!_tarvex_try_result) [[unlikely]]                    \
            return std::unexpected(std::move(_tarvex_try_result).error()); \
        std::move(_tarvex_try_result).value();                   \
    })

// CO_TRY(local): the same inside a coroutine. Await into a local first:
// CO_TRY(co_await f()) makes g++ 12.2 fail with an internal compiler error.
#define CO_TRY(expression)                                       \
    ({                                                           \
        auto _tarvex_try_result = (expression);                  \
        if (!_tarvex_try_result) [[unlikely]]                    \
            co_return std::unexpected(std::move(_tarvex_try_result).error()); \
        std::move(_tarvex_try_result).value();                   \
    })
