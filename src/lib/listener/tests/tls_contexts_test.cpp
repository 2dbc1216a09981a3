#include <cerrno>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "host/tests/test_cert.hpp"
#include "listener/tls_contexts.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// A PEM file the daemon cannot use fails naming the path it was given (at most a short prefix of
// it) and keeps the reason; a good one gives a context.
TEST(TlsContexts, APemFileThatCannotBeUsedIsNamedInTheError) {
    cluster_test::TempDir dir;
    const std::string pem = cluster_test::self_signed_pem();
    const auto key_at = pem.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(key_at, std::string::npos);
    cluster_test::spit(dir / "good.pem", pem);
    cluster_test::spit(dir / "cert-only.pem", pem.substr(0, key_at));
    cluster_test::spit(dir / "key-only.pem", pem.substr(key_at));
    cluster_test::spit(dir / "garbage.pem", "not a pem file\n");
    const std::string long_missing = dir / std::string(300, 'x');

    struct Case {
        std::string name;
        std::string path;
        std::string reason; // a fragment of the text after the path ("" for success)
        int errno_code = 0; // the system error kept, when the file cannot be read at all
    };
    for (const Case& c : std::vector<Case>{
             {"good", dir / "good.pem", ""},
             {"missing", dir / "missing.pem", "use_certificate_chain_file", ENOENT},
             {"under a file", dir / "good.pem/tavo-ssl.pem", "use_certificate_chain_file", ENOTDIR},
             {"garbage", dir / "garbage.pem", "use_certificate_chain_file"},
             {"key only", dir / "key-only.pem", "use_certificate_chain_file"},
             {"certificate only", dir / "cert-only.pem", "use_private_key_file"},
         }) {
        SCOPED_TRACE(c.name);
        if (c.reason.empty()) {
            EXPECT_NE(Tls_contexts::server_context(c.path), nullptr);
            continue;
        }
        try {
            Tls_contexts::server_context(c.path);
            ADD_FAILURE() << "no error";
        } catch (const boost::system::system_error& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("pem-file " + c.path + ": " + c.reason + ": ", 0), 0u) << what;
            if (c.errno_code != 0) {
                EXPECT_EQ(e.code().value(), c.errno_code) << what;
            }
        }
    }

    // A long path is quoted up to a bound, then "...".
    try {
        Tls_contexts::server_context(long_missing);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        std::string what = e.what();
        EXPECT_EQ(what.find(long_missing), std::string::npos) << what;
        EXPECT_EQ(what.rfind("pem-file " + long_missing.substr(0, 256) + "...: ", 0), 0u) << what;
    }
}

} // namespace
