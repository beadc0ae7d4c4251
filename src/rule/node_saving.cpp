#include "rule/node_saving.hpp"

#include "rule/node_validation.hpp"
#include "rule/node_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::rule {

boost::asio::awaitable<Result<void>> save_user_node(storage::StorageEngine const& storage, UserNodeManifest manifest,
                                                    bool allow_overwrite)
{
    auto checked = validate_user_node_by_kind(manifest);
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    SaveUserNode save{.manifest = std::move(manifest), .allow_overwrite = allow_overwrite};
    auto const writer = storage.writer();
    auto saved = co_await writer.submit(std::move(save));
    co_return saved;
}

} // namespace tarvex::rule
