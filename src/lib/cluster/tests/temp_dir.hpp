/*
 * Gives each test a fresh folder under the system temporary directory and removes it, with
 * everything below it, when the TempDir goes out of scope, plus small whole-file helpers for those
 * tests. mkdtemp fills in the six X characters and creates the folder, and the result becomes the
 * Temp_path member, which works as a std::filesystem::path and, when called, as its text. The read
 * helpers differ on a missing file: read_file gives an empty string, slurp throws. mode_of and
 * exists examine a symbolic link itself, not its target.
 */
#pragma once
// Test helper: a fresh temporary folder for one test, removed with everything below it at the end.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace cluster_test {

// The folder's path: a std::filesystem::path (dir.path.string()) that also reads as its text
// when called (dir.path()).
struct Temp_path : std::filesystem::path {
    const std::string& operator()() const { return native(); }
};

class TempDir {
public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "cluster-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside the buffer, so tmpl names the created folder
        // afterwards; on failure the constructor throws before path is set.
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        static_cast<std::filesystem::path&>(path) = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
    std::string operator/(const std::string& name) const { return path() + "/" + name; }

    Temp_path path;
};

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat failed: " + path);
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace cluster_test
