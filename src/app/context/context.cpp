/*
 * Checks the compiled-in constants and binds them, with the asset provider, into one context. Each
 * step that can fail returns its error before the context exists, so callers never see a
 * half-built one.
 */
#include "app/context/context.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/context/permissions.hpp"
#include "core/url.hpp"
#include "platform/shell/access_authority.hpp"
#include "platform/shell/asset_protocol.hpp"
#include "platform/shell/permission_catalogue.hpp"

namespace tarvex::app {

Result<GeneratedContext> build_generated_context(std::shared_ptr<shell::AssetProvider const> assets)
{
    if (!assets)
        return std::unexpected(AppError::internal("the generated context needs the embedded asset provider"));

    auto config = make_app_config();
    // Parsed only as a check; the configuration keeps the text.
    if (auto parsed = tarvex::url::parse_absolute_uri(config.build.dev_url); !parsed)
        return std::unexpected(AppError::config(fmt::format("development URL {} does not parse: {}",
                                                            config.build.dev_url, parsed.error().message())));

    auto version = TRY(SemVer::parse(config.identity.version));
    PackageInfo package{std::string(product_name), std::move(version), "", "", std::string(package_name)};

    auto catalogue = std::make_shared<shell::PermissionCatalogue const>(make_permission_catalogue());
    // The grant is made from the catalogue, so this must precede the move of the catalogue into
    // the authority, which leaves the local pointer null.
    auto grant = TRY(make_access_grant(*catalogue));
    auto authority = std::make_shared<shell::AccessAuthority const>(std::move(catalogue), std::move(grant));

    return GeneratedContext{std::move(config), std::move(assets),
                            default_window_icon(), std::move(package), std::move(authority)};
}

} // namespace tarvex::app
