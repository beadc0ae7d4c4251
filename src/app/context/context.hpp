#pragma once
// The generated application context: everything the shell needs that is compiled into the
// program. Built once at start-up on its own thread, then read-only.

#include <memory>
#include <string>

#include "app/context/app_config.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"

namespace tarvex::shell {
class AccessAuthority;
class AssetProvider;
} // namespace tarvex::shell

namespace tarvex::app {

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct GeneratedContext {
    AppConfig config;
    std::shared_ptr<shell::AssetProvider const> assets;
    IconImage default_window_icon;
    PackageInfo package;
    std::shared_ptr<shell::AccessAuthority const> authority;
};

// Builds the context around the embedded asset provider (a unique_ptr converts). Fails only if
// a compiled-in constant is malformed (the development URL, the version, the permission tables)
// or no provider is given.
[[nodiscard]] Result<GeneratedContext> build_generated_context(std::shared_ptr<shell::AssetProvider const> assets);

} // namespace tarvex::app
