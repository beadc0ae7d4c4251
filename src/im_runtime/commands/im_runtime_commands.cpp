#include "im_runtime/commands/im_runtime_commands.hpp"

#include "im_runtime/manager/im_account_store.hpp"
#include "im_runtime/manager/im_accounts.hpp"
#include "im_runtime/manager/im_connector_install.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"

namespace tarvex::im_runtime::commands {

namespace {

namespace asio = boost::asio;
using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::Outcome;

dispatch::CommandResult<std::shared_ptr<ImRuntimeManager>> manager_of(CommandContext& context)
{
    return context.state<ImRuntimeManager>("manager");
}

template <class T>
Answer list_json(std::vector<T> const& items)
{
    Answer out = Answer::array();
    for (auto const& item : items)
        out.push_back(to_json(item));
    return out;
}

Answer process_json(std::vector<ImActiveProcess> const& processes)
{
    return to_json(ImRuntimeStatus{{}, {}, {}, processes}).at("activeProcesses");
}

asio::awaitable<Outcome> handle_status(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await read_im_runtime_status(*manager);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_diagnostics(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await read_im_runtime_status(*manager);
    co_return im_runtime_diagnostics_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_install(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await install_im_runtime(*manager);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_stop(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await stop_im_runtime(*manager);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_start(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await refresh_and_start_im_runtime(*manager);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_list_accounts(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto accounts = co_await list_im_accounts(*manager);
    co_return list_json(CO_TRY(std::move(accounts)));
}

asio::awaitable<Outcome> handle_connection_status(CommandContext& context)
{
    auto platform = CO_TRY(context.arg<ImPlatform>("platform"));
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await read_im_connection_status(*manager, platform);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_resume(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto processes = co_await resume_connected_im_accounts(*manager);
    co_return process_json(CO_TRY(std::move(processes)));
}

asio::awaitable<Outcome> handle_connect(CommandContext& context)
{
    auto request = CO_TRY(context.arg<ImConnectRequest>("request"));
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await connect_im_account(*manager, request.platform);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_disconnect(CommandContext& context)
{
    auto platform = CO_TRY(context.arg<ImPlatform>("platform"));
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await disconnect_im_account(*manager, platform);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_set_allow_from(CommandContext& context)
{
    auto request = CO_TRY(context.arg<ImSetAllowFromRequest>("request"));
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await set_im_allow_from(*manager, std::move(request));
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_begin_authorization(CommandContext& context)
{
    auto platform = CO_TRY(context.arg<ImPlatform>("platform"));
    auto manager = CO_TRY(manager_of(context));
    auto status = co_await begin_im_authorization(*manager, platform);
    co_return to_json(CO_TRY(std::move(status)));
}

asio::awaitable<Outcome> handle_set_storage_consent(CommandContext& context)
{
    auto consent = CO_TRY(context.arg<ImStorageConsent>("consent"));
    auto manager = CO_TRY(manager_of(context));
    auto stored = co_await set_im_storage_consent(*manager, consent);
    CO_TRY(std::move(stored));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_get_storage_consent(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto consent = co_await get_im_storage_consent(*manager);
    co_return to_json(CO_TRY(std::move(consent)));
}

asio::awaitable<Outcome> handle_migration_receipts(CommandContext& context)
{
    auto manager = CO_TRY(manager_of(context));
    auto receipts = co_await list_im_migration_receipts(*manager);
    co_return list_json(CO_TRY(std::move(receipts)));
}

using dispatch::fault_record;

constexpr dispatch::CommandEntry entries[] = {
    {"im_runtime_status", &handle_status, fault_record("im.runtime.status")},
    {"im_runtime_diagnostics", &handle_diagnostics, fault_record("im.runtime.diagnostics")},
    {"im_runtime_install", &handle_install, fault_record("im.runtime.install")},
    {"im_runtime_stop", &handle_stop, fault_record("im.runtime.stop")},
    {"im_runtime_start", &handle_start, fault_record("im.runtime.start")},
    {"im_runtime_list_accounts", &handle_list_accounts, fault_record("im.accounts.list")},
    {"im_runtime_connection_status", &handle_connection_status, fault_record("im.connection.status")},
    {"im_runtime_resume_connected_accounts", &handle_resume, fault_record("im.process.resume_connected")},
    {"im_runtime_connect", &handle_connect, fault_record("im.connection.connect")},
    {"im_runtime_disconnect", &handle_disconnect, fault_record("im.connection.disconnect")},
    {"im_runtime_set_allow_from", &handle_set_allow_from, fault_record("im.connection.set_allow_from")},
    {"im_runtime_begin_authorization", &handle_begin_authorization, fault_record("im.connection.begin_authorization")},
    {"im_runtime_set_storage_consent", &handle_set_storage_consent, fault_record("im.storage_consent.set")},
    {"im_runtime_get_storage_consent", &handle_get_storage_consent, fault_record("im.storage_consent.get")},
    {"im_runtime_migration_receipts", &handle_migration_receipts, fault_record("im.migration_receipts.list")},
};

} // namespace

std::span<dispatch::CommandEntry const> im_runtime_commands() { return entries; }

} // namespace tarvex::im_runtime::commands
