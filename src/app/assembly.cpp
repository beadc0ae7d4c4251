#include "app/assembly.hpp"

#include "app/context/context.hpp"
#include "app/modules.hpp"
#include "bug_report/bug_reporter.hpp"
#include "core/version.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/plugins/plugins.hpp"

namespace tarvex::app {

Result<AssembledShell> assemble_shell(shell::AppServices services, GeneratedContext const& context,
                                      std::shared_ptr<bug_report::BugReporter> reporter)
{
    AssembledShell assembled;
    auto credentials = services.credentials ? std::move(services.credentials) : platform::make_secret_service_store();
    assembled.app = std::make_shared<shell::AppHandle>(std::move(services));
    assembled.shell = std::make_shared<shell::Shell>(context.authority, assembled.app);

    // The plugins, in the order the shell adds them: shell, opener, dialog, updater, process.
    shell::PluginSettings plugin_settings;
    plugin_settings.current_version = std::string(app_version);
    plugin_settings.updater.endpoints = updater_endpoints(context.config);
    plugin_settings.updater.pubkey = std::string(updater_public_key());
    shell::register_plugin_commands(*assembled.shell, plugin_settings);

    // The bug reporter and the system credential store are the state registered before set-up.
    // The store is the program's one access to the Secret Service: the areas that keep secrets
    // (sign-in tokens, provider accounts) each put their own facade on it.
    if (!assembled.app->state().manage(std::move(reporter)))
        return std::unexpected(AppError::internal("managed state registered twice: BugReporter"));
    if (!assembled.app->state().manage(std::move(credentials)))
        return std::unexpected(AppError::internal("managed state registered twice: CredentialStore"));

    auto table = TRY(build_command_table(area_modules()));
    assembled.dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(table), assembled.app);
    assembled.shell->set_command_handler([dispatcher = assembled.dispatcher.get()](shell::Call& call) {
        return dispatcher->dispatch(call);
    });
    return assembled;
}

} // namespace tarvex::app
