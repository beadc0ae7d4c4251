#pragma once
// What the MCP plugin lifecycle tests share: a real database, the program's tool registry behind
// a port whose publication can be refused, a connection manager making real client connections
// with the program's own limits, the MCP secret store over the in-memory credential store, and a few
// look-ups of rows, live servers and published tools.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/async_mutex.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp_fixture.hpp"
#include "platform/credential_store.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp::testing {

// The program's registry with a publication that fails while `fail_publish` is set.
class FailingPublishPort : public McpRegistryPort {
public:
    using McpRegistryPort::McpRegistryPort;
    boost::asio::awaitable<Result<void>> publish_tool_source(std::string key) override
    {
        if (fail_publish)
            co_return std::unexpected(AppError::internal("publication refused by test"));
        co_return co_await McpRegistryPort::publish_tool_source(std::move(key));
    }
    bool fail_publish = false;
};

class McpLifecycleFixture : public tarvex::testing::StorageTest {
protected:
    void SetUp() override
    {
        engine = open_engine();
        manager = std::make_shared<McpConnectionManager>(runtime, port, [this]() -> std::shared_ptr<McpConnection> {
            // A fault inside a connection attempt, as an unexpected exception would be.
            if (throw_on_connect)
                throw std::runtime_error("connection factory failed by test");
            return std::make_shared<client::McpClientConnection>(runtime, timing);
        });
        services = McpLifecycleServices{&lock, engine, secrets, manager};
    }
    void TearDown() override { manager->tracker->end_all_trees(runtime, std::chrono::seconds(5)); }

    // The column "v" of the query's first row; "<no row>" or "<null>" otherwise.
    std::string text(std::string sql)
    {
        auto read = run(runtime, engine->read<std::string>([sql](storage::Connection& c) -> Result<std::string> {
            auto row = TRY(c.query_row(sql));
            if (!row)
                return std::string("<no row>");
            auto value = TRY(row->optional_text("v"));
            return value.value_or("<null>");
        }));
        EXPECT_TRUE(read) << sql << ": " << (read ? "" : format_app_error(read.error()));
        return read.value_or("<error>");
    }
    std::size_t tools_of(std::string const& server)
    {
        std::size_t n = 0;
        for (auto const& tool : registry->list_tools())
            n += tool.source && tools::tool_source_key(*tool.source) == "mcp:" + server;
        return n;
    }
    bool live(std::string const& server)
    {
        auto names = run(runtime, list_mcp_server_names(*manager));
        return std::find(names.begin(), names.end(), server) != names.end();
    }

    client::McpTimingPolicy timing; // read when a connection is made
    bool throw_on_connect = false;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<FailingPublishPort> port = std::make_shared<FailingPublishPort>(registry);
    std::shared_ptr<McpConnectionManager> manager;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<McpCredentialStore>(memory);
    AsyncMutex lock{runtime};
    McpLifecycleServices services;
};

} // namespace tarvex::mcp::testing
