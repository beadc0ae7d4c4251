#include "auth/cloud_session.hpp"
#include "bug_report/bug_reporter.hpp"
#include "config/settings_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::auth {

std::shared_ptr<CloudSession> cloud_session_for(shell::AppHandle& app)
{
    if (auto existing = app.state().get<CloudSession>())
        return existing;
    auto settings = app.state().get<config::SettingsStore>();
    if (!settings)
        return nullptr;
    auto created = std::make_shared<CloudSession>(app.runtime(), std::move(settings),
                                                  app.state().get<bug_report::BugReporter>());
    if (!app.state().manage(created))
        return app.state().get<CloudSession>(); // another caller registered first
    created->start_refresh_loop();
    return created;
}

} // namespace tarvex::auth
