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
    auto loaded = co_await load_user_node(storage, manifest.id);
    if (!loaded)
        co_return std::unexpected(AppError::other(loaded.error().message())); // shown by its bare text, as always
    SaveUserNode save{.manifest = std::move(manifest)};
    if (auto const& stored = *loaded) {
        if (!allow_overwrite)
            co_return std::unexpected(AppError::other("节点 ID 已存在；如果你要覆盖保存，请显式确认"));
        if (manifest_content_differs(*stored, save.manifest))
            save.overwrite = SaveUserNode::Flags{};
        else
            save.overwrite = SaveUserNode::Flags{stored->confirmed_by_user, stored->enabled};
    }
    auto const writer = storage.writer();
    auto saved = co_await writer.submit(std::move(save));
    co_return saved;
}

} // namespace tarvex::rule
