#pragma once
// What a command handler sees: its decoded arguments, managed state and the application
// handle, and what it answers. Handlers decode their parameters in table order; the first
// failing one ends the call with its decoding error and the handler does nothing else.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/fault.hpp"
#include "core/json_read.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/call.hpp"

namespace tarvex::app {

// The success value, or the error value (a client fault object or a text). Ordered JSON, so
// records whose key order is documented are answered in that order.
using CommandOutcome = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

[[nodiscard]] inline CommandOutcome fault_outcome(ClientFaultV1 const& fault)
{
    return std::unexpected(serialize_client_fault(fault));
}
[[nodiscard]] inline CommandOutcome text_outcome(std::string_view text) { return std::unexpected(nlohmann::ordered_json(text)); }

// "invalid args `key` for command `name`: reason".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string bytes_payload_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string unregistered_state_text(std::string_view key, std::string_view command);

class CommandContext {
public:
    CommandContext(std::string_view command, shell::CallArgs const& args, std::shared_ptr<shell::AppHandle> app)
        : command_(command), args_(args), app_(std::move(app))
    {
    }

    [[nodiscard]] std::string_view command() const { return command_; }
    [[nodiscard]] shell::AppHandle& app() const { return *app_; }
    [[nodiscard]] std::shared_ptr<shell::AppHandle> const& app_ptr() const { return app_; }

    // A required JSON argument, read strictly by JsonRead<T>. Null is read like any value.
    template <class T>
    [[nodiscard]] std::expected<T, nlohmann::ordered_json> arg(std::string_view key) const
    {
        auto value = lookup(key);
        if (!value)
            return std::unexpected(std::move(value).error());
        if (*value == nullptr)
            return std::unexpected(nlohmann::ordered_json(invalid_args_text(key, command_, missing_key_text(command_, key))));
        auto read = JsonRead<T>::read(**value);
        if (!read)
            return std::unexpected(nlohmann::ordered_json(invalid_args_text(key, command_, read.error())));
        return std::move(*read);
    }

    // An optional JSON argument: absent or null gives none.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, nlohmann::ordered_json> optional_arg(std::string_view key) const
    {
        auto value = lookup(key);
        if (!value)
            return std::unexpected(std::move(value).error());
        if (*value == nullptr || (*value)->is_null())
            return std::optional<T>();
        auto read = JsonRead<T>::read(**value);
        if (!read)
            return std::unexpected(nlohmann::ordered_json(invalid_args_text(key, command_, read.error())));
        return std::optional<T>(std::move(*read));
    }

    // Managed state registered for T; the key names the parameter in the failure text.
    template <class T>
    [[nodiscard]] std::expected<std::shared_ptr<T>, nlohmann::ordered_json> state(std::string_view key) const
    {
        auto object = app_->state().get<T>();
        if (!object)
            return std::unexpected(nlohmann::ordered_json(unregistered_state_text(key, command_)));
        return object;
    }

private:
    // The value under the key (null pointer when absent), or the bytes-payload failure.
    [[nodiscard]] std::expected<nlohmann::json const*, nlohmann::ordered_json> lookup(std::string_view key) const;

    std::string_view command_;
    shell::CallArgs const& args_;
    std::shared_ptr<shell::AppHandle> app_;
};

using ImmediateHandler = CommandOutcome (*)(CommandContext&);
using TaskHandler = boost::asio::awaitable<CommandOutcome> (*)(CommandContext&);

struct CommandEntry {
    std::string_view name;
    std::variant<ImmediateHandler, TaskHandler> handler;
};

} // namespace tarvex::app
