/*
 * Turns the program's arguments and an optional smoke-test directory into start options, or into
 * one usage line at the first rule broken. It touches no file: paths are only checked for being
 * absolute.
 */
#include "app/command_line.hpp"

#include "core/text.hpp"

namespace tarvex::app {

std::variant<StartOptions, UsageFailure> parse_start_options(std::vector<std::string> const& args,
                                                             std::optional<std::string> const& smoke_dir)
{
    StartOptions options;
    // The option counts only as the first argument after the program path. With the program path
    // alone, both paths stay empty.
    if (args.size() >= 2 && args[1] == self_check_option) {
        // The size test comes first, so args[2] is read only when it exists.
        if (args.size() < 3 || trim_unicode_whitespace(args[2]).empty())
            return UsageFailure{"用法: " + args[0] + " " + std::string(self_check_option) + " <absolute-json-path>"};
        if (args.size() > 3)
            return UsageFailure{"--runtime-self-check-output 只接受一个输出路径"};
        std::filesystem::path output(args[2]);
        if (!output.is_absolute())
            return UsageFailure{"--runtime-self-check-output 必须使用绝对路径"};
        options.runtime_self_check_output = output;
    }
    // The release-smoke directory matters only together with the self-check option.
    if (options.runtime_self_check_output && smoke_dir && !smoke_dir->empty()) {
        std::filesystem::path directory(*smoke_dir);
        if (!directory.is_absolute())
            return UsageFailure{"TARVEX_DESKTOP_RELEASE_SMOKE_DATA_DIR 必须使用绝对路径"};
        options.release_smoke_data_dir = directory;
    }
    return options;
}

} // namespace tarvex::app
