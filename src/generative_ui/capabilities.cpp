#include "generative_ui/capabilities.hpp"

#include "core/async.hpp"

namespace tarvex::generative_ui {

namespace {

class RegistryCapabilities final : public UiCapabilityRegistry {
public:
    explicit RegistryCapabilities(std::shared_ptr<tools::ToolRegistry> registry) : registry_(std::move(registry)) {}

    asio::awaitable<Result<std::vector<tools::ExecutableToolNodeV1>>> list_tool_capabilities() override
    {
        co_return registry_->list_enabled_capabilities();
    }
    asio::awaitable<Result<std::optional<tools::ExecutableToolNodeV1>>>
    find_available_capability(std::string capability_id) override
    {
        co_return registry_->get_enabled_capability(capability_id);
    }
    asio::awaitable<Result<tools::ResolvedCapabilityBinding>> resolve_capability_binding(tools::CapabilityBinding binding) override
    {
        co_return registry_->resolve_capability_binding(binding);
    }
    asio::awaitable<Result<std::optional<tools::RegisteredTool>>> find_registered_tool(std::string name) override
    {
        co_return registry_->get_tool(name);
    }
    asio::awaitable<Result<tools::ToolExecutionResult>> execute_registered_tool(std::string name, std::string call_id,
                                                                                nlohmann::json input) override
    {
        auto ran = co_await registry_->execute_registered_tool(std::move(name), std::move(call_id), std::move(input),
                                                               std::nullopt);
        co_return ran;
    }

private:
    std::shared_ptr<tools::ToolRegistry> registry_;
};

} // namespace

std::shared_ptr<UiCapabilityRegistry> registry_capabilities(std::shared_ptr<tools::ToolRegistry> registry)
{
    return std::make_shared<RegistryCapabilities>(std::move(registry));
}

} // namespace tarvex::generative_ui
