#include "office_runtime/commands/office_capability_commands.hpp"

#include "core/json.hpp"
#include "office_runtime/capability/environment_check.hpp"
#include "office_runtime/office_readiness.hpp"

namespace tarvex::office_runtime::commands {

boost::asio::awaitable<dispatch::Outcome> handle_office_capability_get_status(dispatch::CommandContext& context)
{
    auto rows = co_await assess_office_skills(context.app());
    dispatch::Answer answer = dispatch::Answer::array();
    for (auto const& row : rows)
        answer.push_back(to_json(row));
    co_return answer;
}

boost::asio::awaitable<dispatch::Outcome> handle_office_environment_check(dispatch::CommandContext& context)
{
    // A local, not a default argument: g++ 12 destroys a co_await expression's temporaries twice.
    PythonCapabilitySettings settings;
    auto check = co_await office_environment_check(context.app(), std::move(settings));
    co_return dispatch::Answer(to_json(check));
}

namespace {

constexpr dispatch::CommandEntry entries[] = {
    {"office_capability_get_status", dispatch::TaskHandler{&handle_office_capability_get_status},
     dispatch::display_text()},
    {"office_environment_check", dispatch::TaskHandler{&handle_office_environment_check}, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> office_capability_commands() { return entries; }

} // namespace tarvex::office_runtime::commands
