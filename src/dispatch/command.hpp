#pragma once
// What a command handler sees and what it answers. A handler decodes its arguments in table
// order, calls its area and encodes the result. Its failures are values: the dispatcher turns
// them into the answer that the command's table entry declares, in one place.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/arg_reader.hpp"
#include "platform/shell/call.hpp"

namespace tarvex::dispatch {

// A command's success value. Ordered, so records whose key order is documented are answered
// in that order.
using Answer = nlohmann::ordered_json;

// A failed command. An application error is answered in the form its command's entry declares;
// a fault record that the area decided itself, an area's own failure record and the texts of
// argument and state failures are answered as they stand.
class CommandError {
public:
    // Implicit, so that TRY and CO_TRY carry an area's error straight out of a handler.
    CommandError(AppError error) : value_(std::move(error)) {}
    CommandError(ClientFaultV1 fault) : value_(std::move(fault)) {}

    // A failure answered as this JSON string, whatever the entry declares.
    [[nodiscard]] static CommandError text(std::string text) { return CommandError(Text{std::move(text)}); }
    // A failure answered as the area's own failure record, already in its JSON form (for the
    // commands whose callers read a classified record rather than the client fault).
    [[nodiscard]] static CommandError record(nlohmann::ordered_json value)
    {
        return CommandError(Record{std::move(value)});
    }

    struct Text {
        std::string value;
    };
    struct Record {
        nlohmann::ordered_json value;
    };
    using Value = std::variant<AppError, ClientFaultV1, Text, Record>;
    [[nodiscard]] Value const& value() const { return value_; }

private:
    explicit CommandError(Text text) : value_(std::move(text)) {}
    explicit CommandError(Record record) : value_(std::move(record)) {}

    Value value_;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;
using Outcome = CommandResult<Answer>;

// How a command answers its application errors: the client fault record (the area's conversion
// of the error for the command's operation gives the fixed code), a text (the error's display
// text unless the area gives its own reading), or the area's failure record (the area's
// conversion of the error gives the record's JSON object).
struct FailureForm {
    enum class Kind : std::uint8_t { Fault, Text, Record };
    using ToFault = ClientFaultV1 (*)(AppError error, std::string_view operation);
    using ToText = std::string (*)(AppError const& error);
    using ToRecord = nlohmann::ordered_json (*)(AppError const& error);

    Kind kind = Kind::Fault;
    ToFault to_fault = &into_command_error;
    ToText to_text = &format_app_error;
    std::string_view operation;
    ToRecord to_record = nullptr;
};

[[nodiscard]] constexpr FailureForm fault_record(std::string_view operation,
                                                 FailureForm::ToFault to_fault = &into_command_error)
{
    return FailureForm{FailureForm::Kind::Fault, to_fault, &format_app_error, operation};
}
[[nodiscard]] constexpr FailureForm display_text(FailureForm::ToText to_text = &format_app_error)
{
    return FailureForm{FailureForm::Kind::Text, nullptr, to_text, {}};
}

// The area's own failure record: handlers fail with CommandError::record; an application error
// that reaches the dispatcher becomes a record through the area's conversion.
[[nodiscard]] constexpr FailureForm failure_record(FailureForm::ToRecord to_record)
{
    return FailureForm{FailureForm::Kind::Record, nullptr, &format_app_error, {}, to_record};
}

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
    [[nodiscard]] CommandResult<T> arg(std::string_view key) const
    {
        auto read = reader_.required<T>(key);
        if (!read)
            return std::unexpected(CommandError::text(std::move(read).error()));
        return std::move(*read);
    }

    // An optional JSON argument: absent or null gives none.
    template <class T>
    [[nodiscard]] CommandResult<std::optional<T>> optional_arg(std::string_view key) const
    {
        auto read = reader_.optional<T>(key);
        if (!read)
            return std::unexpected(CommandError::text(std::move(read).error()));
        return std::move(*read);
    }

    // The invalid-args failure of an argument that decoded but broke its record's own rules.
    [[nodiscard]] CommandError invalid_arg(std::string_view key, std::string_view reason) const
    {
        return CommandError::text(reader_.invalid(key, reason));
    }

    // Managed state registered for T; the key names the parameter in the failure text.
    template <class T>
    [[nodiscard]] CommandResult<std::shared_ptr<T>> state(std::string_view key) const
    {
        auto object = app_->state().get<T>();
        if (!object)
            return std::unexpected(unregistered(key));
        return object;
    }

    // The failure of a parameter whose managed state is not registered.
    [[nodiscard]] CommandError unregistered(std::string_view key) const
    {
        return CommandError::text(unregistered_state_text(key, command_));
    }

private:
    std::string_view command_;
    shell::ArgReader reader_;
    std::shared_ptr<shell::AppHandle> app_;
};

using ImmediateHandler = Outcome (*)(CommandContext&);
using TaskHandler = boost::asio::awaitable<Outcome> (*)(CommandContext&);

struct CommandEntry {
    std::string_view name;
    std::variant<ImmediateHandler, TaskHandler> handler;
    FailureForm failure;
};

} // namespace tarvex::dispatch
