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
#include "platform/shell/arg_reader.hpp"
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

using shell::bytes_payload_text;
using shell::invalid_args_text;
using shell::missing_key_text;
[[nodiscard]] std::string unregistered_state_text(std::string_view key, std::string_view command);

class CommandContext {
public:
    CommandContext(std::string_view command, shell::CallArgs const& args, std::shared_ptr<shell::AppHandle> app)
        : command_(command), reader_(std::string(command), args), app_(std::move(app))
    {
    }

    [[nodiscard]] std::string_view command() const { return command_; }
    [[nodiscard]] shell::AppHandle& app() const { return *app_; }
    [[nodiscard]] std::shared_ptr<shell::AppHandle> const& app_ptr() const { return app_; }

    // A required JSON argument, read strictly by JsonRead<T>. Null is read like any value.
    template <class T>
    [[nodiscard]] std::expected<T, nlohmann::ordered_json> arg(std::string_view key) const
    {
        auto read = reader_.required<T>(key);
        if (!read)
            return std::unexpected(nlohmann::ordered_json(std::move(read).error()));
        return std::move(*read);
    }

    // An optional JSON argument: absent or null gives none.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, nlohmann::ordered_json> optional_arg(std::string_view key) const
    {
        auto read = reader_.optional<T>(key);
        if (!read)
            return std::unexpected(nlohmann::ordered_json(std::move(read).error()));
        return std::move(*read);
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
    std::string_view command_;
    shell::ArgReader reader_;
    std::shared_ptr<shell::AppHandle> app_;
};

using ImmediateHandler = CommandOutcome (*)(CommandContext&);
using TaskHandler = boost::asio::awaitable<CommandOutcome> (*)(CommandContext&);

struct CommandEntry {
    std::string_view name;
    std::variant<ImmediateHandler, TaskHandler> handler;
};

} // namespace tarvex::app
