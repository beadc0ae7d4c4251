#include "office_runtime/module.hpp"

#include <cstdlib>

#include "core/async.hpp"
#include "core/text.hpp"
#include "office_runtime/capability/python_capability.hpp"
#include "office_runtime/commands/document_conversion_commands.hpp"
#include "office_runtime/commands/office_capability_commands.hpp"
#include "office_runtime/pdf_exporter.hpp"

namespace tarvex::office_runtime {

namespace {

// The office tools start this program again as their PDF plug-in, marked by the environment.
std::optional<int> pdf_plugin_mode(std::vector<std::string> const& args)
{
    char const* marked = std::getenv("TARVEX_OFFICE_PDF_PLUGIN");
    if (marked == nullptr || std::string_view(marked) != "1")
        return std::nullopt;
    // The request is what follows the program's own name, each argument as UTF-8 text.
    std::vector<std::string> request;
    for (std::size_t i = 1; i < args.size(); ++i)
        request.push_back(utf8_lossy(args[i]));
    return run_office_pdf_exporter(request);
}

// Spawned once the workflow server is up and the storage open; start-up does not wait for it.
asio::awaitable<Result<void>> default_python_capability(dispatch::StartupContext& context)
{
    spawn_default_python_capability_preparation(*context.app);
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"default_python_capability", &default_python_capability},
};

} // namespace

dispatch::AreaModule module()
{
    static std::vector<dispatch::CommandEntry> const entries = [] {
        std::vector<dispatch::CommandEntry> all;
        for (auto part : {commands::office_capability_commands(), commands::document_conversion_commands()})
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }();
    return {"office_runtime", entries, phases, &end_default_python_capability_preparation, &pdf_plugin_mode};
}

} // namespace tarvex::office_runtime
