#pragma once
// Strict reading of one call's arguments by key, for commands and plugin commands alike.
// Every failure is the invalid-args text: "invalid args `key` for command `name`: reason".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "platform/shell/call.hpp"

namespace tarvex::shell {

// An argument, or its invalid-args text: a text, not an error, because commands and plugin calls
// answer it as it stands.
template <class T>
using ArgResult = TextResult<T>;

[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string bytes_payload_text(std::string_view command, std::string_view key);

class ArgReader {
public:
    ArgReader(std::string command, CallArgs const& args) : command_(std::move(command)), args_(args) {}

    // A required argument, read by JsonRead<T>. Null is read like any other value.
    template <class T>
    [[nodiscard]] ArgResult<T> required(std::string_view key) const
    {
        auto value = lookup(key);
        if (!value)
            return std::unexpected(std::move(value).error());
        if (*value == nullptr)
            return std::unexpected(invalid(key, missing_key_text(command_, key)));
        auto read = JsonRead<T>::read(**value);
        if (!read)
            return std::unexpected(invalid(key, read.error()));
        return std::move(*read);
    }

    // An optional argument: absent or null gives none.
    template <class T>
    [[nodiscard]] ArgResult<std::optional<T>> optional(std::string_view key) const
    {
        auto value = lookup(key);
        if (!value)
            return std::unexpected(std::move(value).error());
        if (*value == nullptr || (*value)->is_null())
            return std::optional<T>();
        auto read = JsonRead<T>::read(**value);
        if (!read)
            return std::unexpected(invalid(key, read.error()));
        return std::optional<T>(std::move(*read));
    }

    // A required JSON number (integer or floating point) as a double.
    [[nodiscard]] ArgResult<double> number(std::string_view key) const;

    [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const
    {
        return invalid_args_text(key, command_, reason);
    }
    [[nodiscard]] std::string_view command() const { return command_; }

private:
    // The value under the key (null pointer when absent), or the bytes-payload failure.
    // Arguments that are JSON but not an object count as an object without keys.
    [[nodiscard]] ArgResult<nlohmann::json const*> lookup(std::string_view key) const;

    std::string command_;
    CallArgs const& args_;
};

} // namespace tarvex::shell
