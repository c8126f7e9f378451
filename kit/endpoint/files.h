// Names from the command line are UTF-8 on every platform (on Windows the
// program takes its arguments from the wide command line); files are
// opened through these so that any name a user can type opens.
#ifndef ORVEX_KIT_ENDPOINT_FILES_H
#define ORVEX_KIT_ENDPOINT_FILES_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace orvex::tool {

// The path a UTF-8 name stands for, for streams and std::filesystem.
inline std::filesystem::path file_path(const std::string& name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// What CLI::ExistingFile says of a UTF-8 name: nothing if it names a file.
inline std::string existing_file_problem(std::string& name)
{
    std::error_code e;
    const auto status = std::filesystem::status(file_path(name), e);
    if (!std::filesystem::exists(status))
        return "File does not exist: " + name;
    if (std::filesystem::is_directory(status))
        return "File is actually a directory: " + name;
    return {};
}

// std::fopen for a UTF-8 name.
std::FILE* open_file(const std::string& name, const char* mode);

// The program's arguments as UTF-8: on Windows from the wide command line
// (argv holds them in the ANSI code page, where most names do not fit),
// elsewhere as given.
class utf8_arguments {
public:
    utf8_arguments(int argc, char** argv);
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

} // namespace orvex::tool

#endif
