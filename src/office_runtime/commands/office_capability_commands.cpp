#include "office_runtime/commands/office_capability_commands.hpp"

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

namespace {

constexpr dispatch::CommandEntry entries[] = {
    {"office_capability_get_status", dispatch::TaskHandler{&handle_office_capability_get_status},
     dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> office_capability_commands() { return entries; }

} // namespace tarvex::office_runtime::commands
