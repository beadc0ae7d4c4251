#include "platform/shell/arg_reader.hpp"

#include <fmt/format.h>

namespace tarvex::shell {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

ArgResult<nlohmann::json const*> ArgReader::lookup(std::string_view key) const
{
    if (std::holds_alternative<RawBytes>(args_))
        return std::unexpected(invalid(key, bytes_payload_text(command_, key)));
    auto const& object = std::get<nlohmann::json>(args_);
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    if (found == object.end())
        return nullptr;
    return &*found;
}

ArgResult<double> ArgReader::number(std::string_view key) const
{
    auto value = lookup(key);
    if (!value)
        return std::unexpected(std::move(value).error());
    if (*value == nullptr)
        return std::unexpected(invalid(key, missing_key_text(command_, key)));
    if (!(*value)->is_number())
        return std::unexpected(invalid(key, invalid_type_text(**value, "a number")));
    return (*value)->get<double>();
}

} // namespace tarvex::shell
