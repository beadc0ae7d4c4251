#include "hot_content/records.hpp"

#include <system_error>

#include "core/archive.hpp"
#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::hot_content {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A pointer larger than this is not one the program wrote.
constexpr std::size_t max_pointer_bytes = 4 << 20;

std::optional<std::string> read_entry(json const& value, std::string const& name, HotContentPackageEntry& entry)
{
    if (!value.is_object())
        return "invalid type: package `" + name + "` must be a struct HotContentPackageEntry";
    JsonRecordReader reader(value);
    entry.version = reader.required<std::string>("version", exact_member<std::string>);
    entry.kind = reader.required<std::string>("kind", exact_member<std::string>);
    entry.url = reader.required<std::string>("url", exact_member<std::string>);
    entry.sha256 = reader.required<std::string>("sha256", exact_member<std::string>);
    entry.size = reader.required<std::uint64_t>("size", exact_member<std::uint64_t>);
    entry.signature = reader.required<std::string>("signature", exact_member<std::string>);
    return reader.error();
}

std::optional<CurrentHotContent> decode_pointer(std::string_view text)
{
    auto value = parse_json(text);
    if (!value || !value->is_object())
        return std::nullopt;
    JsonRecordReader reader(*value);
    CurrentHotContent pointer;
    pointer.channel = reader.required<std::string>("channel", exact_member<std::string>);
    auto const* packages = reader.find("packages");
    if (!packages || !packages->is_object() || reader.error())
        return std::nullopt;
    for (auto const& [name, entry_value] : packages->items()) {
        if (!entry_value.is_object())
            return std::nullopt;
        JsonRecordReader entry_reader(entry_value);
        CurrentHotContentPackage entry;
        entry.dir_name = entry_reader.required<std::string>("dir_name", exact_member<std::string>);
        entry.version = entry_reader.required<std::string>("version", exact_member<std::string>);
        entry.kind = entry_reader.required<std::string>("kind", exact_member<std::string>);
        if (entry_reader.error())
            return std::nullopt;
        pointer.packages.insert_or_assign(name, std::move(entry));
    }
    return pointer;
}

} // namespace

TextResult<HotContentManifest> decode_hot_content_manifest(std::string_view text)
{
    auto value = parse_json_text(text);
    if (!value)
        return std::unexpected(std::move(value).error().message);
    if (!value->is_object())
        return std::unexpected(std::string("invalid type: expected struct HotContentManifest"));
    JsonRecordReader reader(*value);
    HotContentManifest manifest;
    manifest.schema_version = reader.required<std::uint64_t>("schema_version", exact_member<std::uint64_t>);
    manifest.channel = reader.required<std::string>("channel", exact_member<std::string>);
    manifest.min_app_version = reader.required<std::string>("min_app_version", exact_member<std::string>);
    auto const* packages = reader.find("packages");
    if (!packages) {
        (void)reader.required<std::string>("packages", exact_member<std::string>);
        return reader.finish(std::move(manifest));
    }
    if (!packages->is_object())
        return std::unexpected(std::string("invalid type: `packages` must be a map"));
    for (auto const& [name, entry_value] : packages->items()) {
        HotContentPackageEntry entry;
        if (auto failure = read_entry(entry_value, name, entry))
            return std::unexpected(std::move(*failure));
        manifest.packages.insert_or_assign(name, std::move(entry));
    }
    return reader.finish(std::move(manifest));
}

bool is_safe_hot_content_segment(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool const kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (!kept)
            return false;
    }
    return true;
}

bool is_plain_relative_dir_name(std::string_view text)
{
    // Core's rule refuses rooted, drive-prefixed, ".." and leading "." paths; an inner "." it
    // would drop is refused here too, as are empty components ("a//b").
    if (!is_safe_relative_path(text))
        return false;
    std::string_view rest = text;
    while (true) {
        auto end = rest.find_first_of("/\\");
        auto part = rest.substr(0, end);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        rest.remove_prefix(end + 1);
    }
}

fs::path hot_content_root(fs::path const& data_dir) { return data_dir / "hot-content"; }

fs::path hot_content_installations(fs::path const& data_dir) { return hot_content_root(data_dir) / "installations"; }

std::optional<CurrentHotContent> read_current_hot_content(fs::path const& data_dir)
{
    auto text = read_regular_file(hot_content_root(data_dir) / "current.json", max_pointer_bytes);
    if (!text)
        return std::nullopt;
    auto pointer = decode_pointer(*text);
    if (!pointer)
        return std::nullopt;
    for (auto const& [name, entry] : pointer->packages) {
        if (!is_plain_relative_dir_name(entry.dir_name) || !is_safe_hot_content_segment(entry.version) ||
            trim_unicode_whitespace(entry.kind).empty())
            return std::nullopt;
    }
    return pointer;
}

Result<void> write_current_hot_content(fs::path const& data_dir, CurrentHotContent const& pointer)
{
    auto root = hot_content_root(data_dir);
    std::error_code error;
    fs::create_directories(root, error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    nlohmann::ordered_json packages = nlohmann::ordered_json::object();
    for (auto const& [name, entry] : pointer.packages)
        packages[name] = {{"dir_name", entry.dir_name}, {"version", entry.version}, {"kind", entry.kind}};
    auto text = hot_content_json_text({{"channel", pointer.channel}, {"packages", std::move(packages)}});
    if (!text)
        return std::unexpected(AppError::other("热内容指针写入失败: " + text.error().message()));
    return write_file_atomically(root / "current.json", *text);
}

bool is_hot_content_installed(fs::path const& data_dir, std::string_view dir_name)
{
    if (!is_plain_relative_dir_name(dir_name))
        return false;
    std::error_code error;
    return fs::exists(fs::symlink_status(hot_content_installations(data_dir) / dir_name / "content.json", error));
}

HotContentPackageStatus hot_content_package_status(std::string const& name, CurrentHotContentPackage const& package)
{
    return {name, package.version, package.kind, package.dir_name};
}

nlohmann::ordered_json to_json(HotContentPackageStatus const& status)
{
    return {{"package", status.package}, {"version", status.version}, {"kind", status.kind},
            {"dir_name", status.dir_name}};
}

Result<std::string> hot_content_json_text(nlohmann::ordered_json const& value)
{
    try {
        return value.dump(2);
    } catch (nlohmann::json::exception const& failure) {
        return std::unexpected(AppError::serialization(failure.what()));
    }
}

} // namespace tarvex::hot_content
