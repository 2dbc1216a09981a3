/*
 * Gives a test a fresh folder made by mkdtemp under the system temporary directory and removes it
 * with everything in it when the TempFolder is destroyed; copying is deleted so that only one
 * object removes the folder. file() joins a name onto it, and the two helpers write and read whole
 * files as raw bytes.
 */
#pragma once
// A temporary folder for one test, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cluster_test {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "cluster-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace cluster_test
