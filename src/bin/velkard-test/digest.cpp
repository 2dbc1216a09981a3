/*
 * Computes MD5 digests with OpenSSL's EVP interface, reading the file in 64 KiB chunks and
 * hex-encoding the result. daemon_digest builds the daemon's path under the optional directory and
 * hashes it only when that path is a regular file.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace Faketest {

std::string md5_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(
            fmt::format("Cannot read {} for its digest: {}", path, std::strerror(errno)));
    // The deleter frees the context on every throw below, as well as on return.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
    char buf[64 * 1024];
    // The last short read sets EOF, but gcount still counts its bytes. A 100 KiB file is hashed as
    // 65536 bytes, then 36864, and the loop then ends.
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf, in.gcount()) != 1)
            throw std::runtime_error("MD5 digest update failed");
    }
    // bad() marks a real read error. A plain end of file leaves only eof and fail set.
    if (in.bad())
        throw std::runtime_error(fmt::format("Cannot read {} for its digest", path));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        throw std::runtime_error("MD5 digest failed");
    std::string out;
    // MD5 gives len 16, so the output is 32 characters.
    for (unsigned int i = 0; i < len; ++i)
        out += fmt::format("{:02x}", md[i]);
    return out;
}

std::optional<std::string> daemon_digest(const std::optional<std::string>& dir) {
    if (!dir)
        return std::nullopt;
    const std::filesystem::path program = std::filesystem::path(*dir) / "pesk/sbin/velkard";
    std::error_code ec;
    // The error_code overload turns a missing path or a stat failure into false instead of
    // throwing.
    if (!std::filesystem::is_regular_file(program, ec))
        return std::nullopt;
    return md5_of_file(program.string());
}

} // namespace Faketest
