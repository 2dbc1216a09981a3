// The daemon digest of the virtual-machine mode: the MD5 digest of the daemon program found
// under the mode's directory, as 32 lower-case hexadecimal characters.
#pragma once

#include <optional>
#include <string>

namespace Faketest {

// The digest of DIR/pesk/sbin/velkard when DIR is given and that file exists (a regular file);
// nothing otherwise. An existing file that cannot be read fails with std::runtime_error.
std::optional<std::string> daemon_digest(const std::optional<std::string>& dir);

// The MD5 digest of a file's contents; fails with std::runtime_error naming the file.
std::string md5_of_file(const std::string& path);

} // namespace Faketest
