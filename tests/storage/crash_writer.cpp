// Writes rows through the write actor as fast as it can and prints "ack N" once the actor has
// answered row N. The crash test kills it with SIGKILL in the middle of the storm.

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "storage/storage.hpp"

namespace asio = boost::asio;
using tarvex::Result;
using json = nlohmann::json;

namespace {

asio::awaitable<Result<void>> storm(tarvex::storage::WriteActorHandle writer)
{
    for (long i = 0;; ++i) {
        // No braced list inside the coroutine: g++ 12 rejects initializer lists there.
        std::vector<json> params;
        params.emplace_back("crash-" + std::to_string(i));
        params.emplace_back(R"({"payload":")" + std::string(512, 'x') + "\"}");
        auto written = co_await writer.exec_raw_with_params("INSERT INTO node_config (node_id, config) VALUES (?, ?)",
                                                            std::move(params));
        if (!written)
            co_return std::unexpected(written.error());
        std::printf("ack %ld\n", i);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    tarvex::Runtime runtime(2, 2);
    auto engine = tarvex::storage::StorageEngine::open_in_directory(runtime, argv[1]);
    if (!engine) {
        std::fprintf(stderr, "%s\n", tarvex::format_app_error(engine.error()).c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto result = asio::co_spawn(runtime.io(), storm((*engine)->writer()), asio::use_future).get();
    return result ? 0 : 1;
}
