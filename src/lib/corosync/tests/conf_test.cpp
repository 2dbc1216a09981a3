// The corosync.conf generator and the two read-back grammars: golden texts, the retransmit
// table, refusals, round trips, and the corosync 3 tool outputs captured on a real node.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corosync/base64.hpp"
#include "corosync/cmap_parser.hpp"
#include "corosync/corosync_conf.hpp"
#include "corosync/corosync_conf_parser.hpp"
#include "corosync/readback.hpp"

namespace {

using Cluster_interface::address;
using Cluster_interface::cluster_config;
using Cluster_interface::node;

// The baseline config that most tests copy and vary: two members with ids 1 and 2, a key made from
// 128 copies of one byte and base64-encoded, version 3, token 20000 ms and coefficient 1000 ms.
cluster_config alpha() {
    cluster_config c;
    c.cluster_name = "alpha";
    c.enabled_members = {node{address{"10.0.0.1"}, 1}, node{address{"10.0.0.2"}, 2}};
    c.authkey = Base64::encode(std::string(128, '\x5a'));
    c.config_version = 3;
    c.cluster_token_timeout_ms = 20000;
    c.cluster_token_coefficient_ms = 1000;
    return c;
}

// The local address passed to every generator; the golden test shows it has no effect on the text.
const address local{"10.9.9.9"};

// Reads a captured file from the COROSYNC_FIXTURES folder as raw bytes. A missing file is reported
// with its name through EXPECT, so the test keeps running with whatever was read.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(COROSYNC_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pins the exact text for alpha(): two-space indentation per level, closing braces indented like
// the pairs, a retransmit count of 13 for token 20000 and coefficient 1000, and no line end after
// the last brace.
TEST(CorosyncConf, GoldenTwoNodes) {
    const std::string golden = "totem {\n"
                               "  version: 2\n"
                               "  cluster_name: alpha\n"
                               "  config_version: 3\n"
                               "  transport: knet\n"
                               "  token: 20000\n"
                               "  token_coefficient: 1000\n"
                               "  token_retransmits_before_loss_const: 13\n"
                               "  secauth: on\n"
                               "  crypto_cipher: aes256\n"
                               "  crypto_hash: sha1\n"
                               "  }\n"
                               "nodelist {\n"
                               "  node {\n"
                               "    nodeid: 1\n"
                               "    ring0_addr: 10.0.0.1\n"
                               "    }\n"
                               "  node {\n"
                               "    nodeid: 2\n"
                               "    ring0_addr: 10.0.0.2\n"
                               "    }\n"
                               "  }\n"
                               "quorum {\n"
                               "  provider: corosync_votequorum\n"
                               "  auto_tie_breaker: 1\n"
                               "  }\n"
                               "logging {\n"
                               "  to_syslog: yes\n"
                               "  }";
    auto text = Corosync_real::build_corosync_conf(alpha(), local);
    EXPECT_EQ(text, golden);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28); // 29 lines, no final line end
    // The local address has no influence.
    EXPECT_EQ(Corosync_real::build_corosync_conf(alpha(), address{"10.0.0.1"}), golden);
}

// An empty member list still writes the nodelist block, holding one indented blank line. Numbers
// are written signed: a negative config_version and the smallest 32-bit node id appear as they
// are.
TEST(CorosyncConf, GoldenEmptyNodelistAndSignedNumbers) {
    auto c = alpha();
    c.enabled_members = {};
    c.config_version = -5;
    c.cluster_token_timeout_ms = 5000;
    auto text = Corosync_real::build_corosync_conf(c, local);
    EXPECT_NE(text.find("  config_version: -5\n"), std::string::npos);
    EXPECT_NE(text.find("  token: 5000\n  token_coefficient: 1000\n"), std::string::npos);
    EXPECT_NE(text.find("\nnodelist {\n  \n  }\nquorum {\n"), std::string::npos) << text;

    // Spelling the id as -2147483647 - 1 gives the int32 minimum without writing 2147483648 as a
    // literal that does not fit.
    c.enabled_members = {node{address{"192.168.1.7"}, -2147483647 - 1}};
    text = Corosync_real::build_corosync_conf(c, local);
    EXPECT_NE(text.find("nodelist {\n  node {\n    nodeid: -2147483648\n"
                        "    ring0_addr: 192.168.1.7\n    }\n  }\n"),
              std::string::npos)
        << text;
}

// Pins retransmits_before_loss for typical token/coefficient pairs, e.g. 20000/1000 gives 13 and
// 1000/650 gives 4, and the all-zero case gives 0.
TEST(CorosyncConf, RetransmitTable) {
    struct Case {
        int64_t token, coefficient, expected;
    };
    for (auto [t, k, expected] :
         {Case{20000, 1000, 13}, Case{1000, 650, 4}, Case{5000, 1000, 7}, Case{10000, 1000, 9},
          Case{60000, 1000, 30}, Case{20000, 0, 8}, Case{0, 0, 0}}) {
        auto c = alpha();
        c.cluster_token_timeout_ms = t;
        c.cluster_token_coefficient_ms = k;
        EXPECT_EQ(Corosync_real::retransmits_before_loss(c), expected) << t << "/" << k;
    }
    // token(n, t, k) follows corosync's rule t + (n − 2) × k: two nodes give 20.0, and five give
    // 20 + 3 × 1 = 23.
    EXPECT_EQ(Corosync_real::token(2, 20.0, 1.0), 20.0);
    EXPECT_EQ(Corosync_real::token(5, 20.0, 1.0), 23.0);
}

TEST(CorosyncConf, RefusesTextThatWouldInjectConfiguration) {
    struct Case {
        std::string name;
        std::string addr;
    };
    // Each case puts a bad value in either the cluster name or the second member's address: line
    // breaks, a lone CR, braces, an embedded NUL, a trailing blank, a host name, an octet above
    // 255 and an empty address. The explicit lengths 6 and 10 keep the NUL and what follows inside
    // the string, where a plain literal would stop at it.
    for (const auto& [name, addr] : {
             Case{"alpha\n  two_node: 1", "10.0.0.1"},
             Case{"alpha\r", "10.0.0.1"},
             Case{"a}\nquorum {", "10.0.0.1"},
             Case{"a{", "10.0.0.1"},
             Case{std::string("al\0pha", 6), "10.0.0.1"},
             Case{"alpha", "10.0.0.1\n    nodeid: 7"},
             Case{"alpha", "10.0.0.1 "},
             Case{"alpha", "host.example"},
             Case{"alpha", "10.0.0.256"},
             Case{"alpha", std::string("10.0.0.1\0x", 10)},
             Case{"alpha", ""},
         }) {
        auto c = alpha();
        c.cluster_name = name;
        // Only member 1's address is replaced, so member 0 stays valid and any refusal comes from
        // the tested value.
        c.enabled_members[1].addr.ipv4 = addr;
        EXPECT_THROW(Corosync_real::build_corosync_conf(c, local), Corosync_real::Unsafe_config)
            << name << " / " << addr;
    }
    // Names the file can carry stay allowed.
    auto c = alpha();
    // A hyphen, underscore, dot and colon in the name are still accepted.
    c.cluster_name = "my-cluster_1.prod:x";
    EXPECT_NO_THROW(Corosync_real::build_corosync_conf(c, local));
}

// build_authkey returns the decoded raw bytes. The key here cycles i × 7 through the char range,
// so many different byte values must survive the round trip.
TEST(CorosyncConf, Authkey) {
    std::string raw;
    for (int i = 0; i < 128; ++i)
        raw += static_cast<char>(i * 7);
    auto c = alpha();
    c.authkey = Base64::encode(raw);
    EXPECT_EQ(Corosync_real::build_authkey(c, local), raw);

    // A character outside the alphabet raises Base64::Bad_character. The cases in the loop below
    // are misplaced or excess padding and a length that is not a multiple of four; each only has
    // to raise some std::invalid_argument.
    c.authkey = "not base64!";
    EXPECT_THROW(Corosync_real::build_authkey(c, local), Base64::Bad_character);
    for (const char* bad : {"QUJD=", "QQ=A", "QR==", "Q===", "QUJDRA"}) {
        c.authkey = bad;
        EXPECT_THROW(Corosync_real::build_authkey(c, local), std::invalid_argument) << bad;
    }
}

// Lengths 0 through 69 cover every remainder modulo 3, so each padding case is round-tripped. The
// fixed texts pin standard padding with one and two '='.
TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes);
        bytes += static_cast<char>(255 - n * 3);
    }
    EXPECT_EQ(Base64::encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64::encode("fo"), "Zm8=");
    EXPECT_EQ(Base64::encode("f"), "Zg==");
}

// ---- the generated file, read back ----------------------------------------------------------

TEST(CorosyncConfParser, RoundTrips) {
    // Three shapes are checked: the baseline, a single member, and sixteen members in descending
    // order with a version above 32 bits, a 1 ms token and a zero coefficient. Each must read back
    // equal, so member order and 64-bit numbers survive the trip.
    std::vector<cluster_config> configs;
    configs.push_back(alpha());
    auto one = alpha();
    one.enabled_members = {node{address{"172.16.0.9"}, 9}};
    configs.push_back(one);
    auto many = alpha();
    many.enabled_members.clear();
    for (int i = 16; i > 0; --i)
        many.enabled_members.push_back(node{address{"10.1.0." + std::to_string(i)}, i * 3});
    many.config_version = 9000000000;
    many.cluster_token_timeout_ms = 1;
    many.cluster_token_coefficient_ms = 0;
    configs.push_back(many);
    for (const auto& c : configs) {
        auto text = Corosync_real::build_corosync_conf(c, local);
        auto key = Corosync_real::build_authkey(c, local);
        auto back = Corosync_real::next_cluster_config_of_strings(text, key);
        ASSERT_TRUE(back) << text;
        // Equality covers the key too: the raw bytes from build_authkey are re-encoded by the
        // read-back and must match the original base64 text.
        EXPECT_EQ(*back, c);
    }
}

// Inside a node block the keys may come in either order, text after the needed sections is
// ignored, and a missing token key raises only when it is asked for.
TEST(CorosyncConfParser, Grammar) {
    // Values run to the end of the line, trailing blanks included; extra pairs are kept.
    auto p = Corosync_conf_parser::parse(
        "totem {\n cluster_name:   two words  \nconfig_version: 7\n  }\n"
        "nodelist {\n  node {\n    ring0_addr: 10.0.0.3\n    nodeid: 3\n    }\n  }\n"
        "quorum { anything");
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(Corosync_conf_parser::cluster_name_of(*p.value), "two words  ");
    EXPECT_EQ(Corosync_conf_parser::config_version_of(*p.value), 7);
    EXPECT_THROW(Corosync_conf_parser::token_timeout_of(*p.value), Corosync_conf_parser::Not_found);
    auto members = Corosync_conf_parser::enabled_members_of(*p.value);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0], (node{address{"10.0.0.3"}, 3}));

    struct Bad {
        const char* why;
        std::string text;
        const char* label;
    };
    auto c = alpha();
    auto empty = c;
    empty.enabled_members.clear();
    auto crlf = Corosync_real::build_corosync_conf(c, local);
    // Each newline becomes CR LF, and i moves on by 2 to step past the inserted pair.
    for (std::size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2)
        crlf.replace(i, 1, "\r\n");
    // An empty nodelist is refused on read-back even though the generator writes one. Each refusal
    // gives an error that starts with the section, e.g. "corosync.conf > nodelist", and
    // next_cluster_config_of_strings then returns nullopt rather than throwing.
    for (const auto& [why, text, label] : {
             Bad{"empty nodelist", Corosync_real::build_corosync_conf(empty, local), "nodelist"},
             Bad{"CR LF between pairs", crlf, "totem"},
             Bad{"blank before the colon", "totem {\n  version : 2\n  }\nnodelist {\n", "totem"},
             Bad{"no totem", "nodelist {\n  }", "totem"},
         }) {
        auto r = Corosync_conf_parser::parse(text);
        EXPECT_FALSE(r) << why;
        EXPECT_TRUE(r.error.starts_with(std::string("corosync.conf > ") + label)) << r.error;
        EXPECT_FALSE(Corosync_real::next_cluster_config_of_strings(text, "k")) << why;
    }
}

// The parse succeeds on these texts, and the conversion then fails: a node id past int32, a
// trailing letter on the version, and a token beyond int64 each raise Conversion_error out of
// next_cluster_config_of_strings.
TEST(CorosyncConfParser, ConversionFailuresPassOn) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"nodeid: 2\n", "nodeid: 2147483648\n"},
             {"config_version: 3", "config_version: 3x"},
             {"token: 20000", "token: 99999999999999999999"},
         }) {
        auto text = Corosync_real::build_corosync_conf(alpha(), local);
        text.replace(text.find(from), from.size(), to);
        EXPECT_THROW(Corosync_real::next_cluster_config_of_strings(text, "k"),
                     Corosync_conf_parser::Conversion_error)
            << to;
    }
    auto text = Corosync_real::build_corosync_conf(alpha(), local);
    // 22 is the length of the removed line, newline included; without cluster_name the read-back
    // raises Not_found.
    text.replace(text.find("  cluster_name: alpha\n"), 22, "");
    EXPECT_THROW(Corosync_real::next_cluster_config_of_strings(text, "k"),
                 Corosync_conf_parser::Not_found);
}

// ---- the live configuration ------------------------------------------------------------------

TEST(CmapParser, Keys) {
    // Four totem keys, then an address and an id for each of 16 nodes: 4 + 2 × 16 = 36, with node
    // 15's id last at index 35.
    auto k = Cmap_parser::keys();
    ASSERT_EQ(k.size(), 36u);
    EXPECT_EQ(k[0], "totem.cluster_name");
    EXPECT_EQ(k[3], "totem.token_coefficient");
    EXPECT_EQ(k[4], "nodelist.node.0.ring0_addr");
    EXPECT_EQ(k[5], "nodelist.node.0.nodeid");
    EXPECT_EQ(k[35], "nodelist.node.15.nodeid");
}

// Captured from corosync 3.1.7 here: a three-node nodelist (ids 1, 5, 3); the tool stopped at
// node 3 with exit 1.
TEST(CmapParser, RealThreeNodesReverseOrder) {
    // Exit 1 with only a not-found error for a node key counts as usable output, the rule
    // PartialOutputRule spells out.
    auto err = fixture("cmapctl-three-nodes.err");
    EXPECT_TRUE(Cmap_parser::partial_output_usable(1, err));
    auto c = Corosync_real::live_cluster_config_of_strings(fixture("cmapctl-three-nodes.out"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cluster_name, "alpha");
    EXPECT_EQ(c->config_version, 3);
    EXPECT_EQ(c->cluster_token_timeout_ms, 20000);
    EXPECT_EQ(c->cluster_token_coefficient_ms, 1000);
    EXPECT_EQ(c->authkey, "");
    // The members come back in reverse of the cmap node order, ids 1, 5, 3 giving 3, 5, 1, and the
    // live config never carries a key.
    EXPECT_EQ(c->enabled_members,
              (std::vector<node>{node{address{"10.213.7.3"}, 3}, node{address{"10.213.7.2"}, 5},
                                 node{address{"10.213.7.1"}, 1}}));
}

// After a reload that dropped the node of id 5, corosync renumbered its node list.
TEST(CmapParser, RealAfterReloadDroppedNode) {
    // The version moved from 3 to 4 and only two members remain, still reversed.
    EXPECT_TRUE(Cmap_parser::partial_output_usable(1, fixture("cmapctl-after-reload.err")));
    auto c = Corosync_real::live_cluster_config_of_strings(fixture("cmapctl-after-reload.out"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->config_version, 4);
    EXPECT_EQ(c->enabled_members,
              (std::vector<node>{node{address{"10.213.7.3"}, 3}, node{address{"10.213.7.1"}, 1}}));
}

// Usable only on exit 1 with a single CS_ERR_NOT_EXIST line for a numbered node's ring0_addr or
// nodeid. A totem key, another error code, a non-numeric index, another field, an extra line,
// empty text or exit 2 are each refused.
TEST(CmapParser, PartialOutputRule) {
    struct Case {
        int code;
        std::string err;
        bool usable;
    };
    for (const auto& [code, err, usable] : {
             Case{1, fixture("cmapctl-down.err"), false},
             Case{1, "Can't get key nodelist.node.0.ring0_addr. Error CS_ERR_NOT_EXIST\n", true},
             Case{1, "Can't get key nodelist.node.12.nodeid. Error CS_ERR_NOT_EXIST\n", true},
             Case{1, "Can't get key totem.token_coefficient. Error CS_ERR_NOT_EXIST\n", false},
             Case{1, "Can't get key nodelist.node.2.ring0_addr. Error CS_ERR_LIBRARY\n", false},
             Case{1, "Can't get key nodelist.node.x.nodeid. Error CS_ERR_NOT_EXIST\n", false},
             Case{1, "Can't get key nodelist.node.2.name. Error CS_ERR_NOT_EXIST\n", false},
             Case{2, "Can't get key nodelist.node.2.ring0_addr. Error CS_ERR_NOT_EXIST\n", false},
             Case{1,
                  "Can't get key nodelist.node.2.ring0_addr. Error CS_ERR_NOT_EXIST\n"
                  "Something else\n",
                  false},
             Case{1, "", false},
         }) {
        EXPECT_EQ(Cmap_parser::partial_output_usable(code, err), usable) << code << " " << err;
    }
}

TEST(CmapParser, Grammar) {
    // The four totem lines in the order the parser requires, reused below as the start of other
    // inputs.
    const std::string head = "totem.cluster_name (str) = alpha\n"
                             "totem.config_version (u64) = 3\n"
                             "totem.token (u32) = 20000\n"
                             "totem.token_coefficient (u32) = 650\n";
    // Extra blanks and equals signs are accepted; a mismatched node is dropped; a node whose
    // id line is missing ends the list.
    auto p = Cmap_parser::parse("totem.cluster_name   (str)   ==  alpha\n"
                                "totem.config_version (u64) = 3\n\n"
                                "totem.token (u32)=20000\n"
                                "totem.token_coefficient (u32) = 650\n"
                                "nodelist.node.0.ring0_addr (str) = 10.0.0.1\n"
                                "nodelist.node.0.nodeid (u32) = 1\n"
                                "nodelist.node.1.ring0_addr (str) = 10.0.0.2\n"
                                "nodelist.node.2.nodeid (u32) = 2\n"
                                "nodelist.node.3.ring0_addr (str) = 10.0.0.4\n"
                                "nodelist.node.3.nodeid (u32) = 4\n"
                                "nodelist.node.4.ring0_addr (str) = 10.0.0.5\n"
                                "nodelist.node.5.ring0_addr (str) = 10.0.0.6\n"
                                "nodelist.node.5.nodeid (u32) = 6\n");
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p.value->token_timeout, 20000);
    EXPECT_EQ(p.value->token_coefficient, 650);
    EXPECT_EQ(p.value->nodes.size(), 3u);
    EXPECT_EQ(Cmap_parser::enabled_members_of(*p.value),
              (std::vector<node>{node{address{"10.0.0.4"}, 4}, node{address{"10.0.0.1"}, 1}}));

    struct Bad {
        const char* why;
        std::string text;
        const char* label;
    };
    // Every error text starts with the path of the field being read. The name with a blank fails
    // at the config_version step, and a negative token fails in the int64 conversion of
    // token_timeout.
    for (const auto& [why, text, label] : {
             Bad{"empty (corosync down)", "", "cmap > cluster_name"},
             Bad{"out of order",
                 "totem.cluster_name (str) = a\ntotem.token (u32) = 1\n"
                 "totem.config_version (u64) = 3\n",
                 "cmap > config_version"},
             Bad{"name with a blank",
                 "totem.cluster_name (str) = two words\ntotem.config_version (u64) = 3\n",
                 "cmap > config_version"},
             Bad{"tab is not a blank", "totem.cluster_name\t(str) = a\n", "cmap > cluster_name"},
             Bad{"negative token",
                 "totem.cluster_name (str) = a\ntotem.config_version (u64) = 3\n"
                 "totem.token (u32) = -1\n",
                 "cmap > token_timeout > int64"},
         }) {
        auto r = Cmap_parser::parse(text);
        EXPECT_FALSE(r) << why;
        EXPECT_TRUE(r.error.starts_with(label)) << why << ": " << r.error;
        EXPECT_FALSE(Corosync_real::live_cluster_config_of_strings(text)) << why;
    }

    // A u32 id that does not fit int32 raises Conversion_error out of
    // live_cluster_config_of_strings instead of giving nullopt.
    EXPECT_THROW(Corosync_real::live_cluster_config_of_strings(
                     head + "nodelist.node.0.ring0_addr (str) = 10.0.0.1\n"
                            "nodelist.node.0.nodeid (u32) = 2147483648\n"),
                 Cmap_parser::Conversion_error);
    // Only the totem lines: no members.
    auto none = Corosync_real::live_cluster_config_of_strings(head);
    // Output with only the totem lines is still a valid live config with no members.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->enabled_members.empty());
}

// What the generator writes is what corosync reports back (up to the key and the order).
TEST(CmapParser, GeneratedThenLive) {
    // Builds cmapctl-style output from alpha() by hand, with nodes in list order.
    auto c = alpha();
    std::string out = "totem.cluster_name (str) = alpha\ntotem.config_version (u64) = 3\n"
                      "totem.token (u32) = 20000\ntotem.token_coefficient (u32) = 1000\n";
    // Member i becomes two lines, nodelist.node.i.ring0_addr and nodelist.node.i.nodeid, as in the
    // captured tool output.
    for (std::size_t i = 0; i < c.enabled_members.size(); ++i)
        out += "nodelist.node." + std::to_string(i) +
               ".ring0_addr (str) = " + c.enabled_members[i].addr.ipv4 + "\nnodelist.node." +
               std::to_string(i) + ".nodeid (u32) = " + std::to_string(c.enabled_members[i].id) +
               "\n";
    auto live = Corosync_real::live_cluster_config_of_strings(out);
    ASSERT_TRUE(live);
    auto expected = c;
    expected.authkey = "";
    // Read-back reverses the cmap node order, as in the captured three-node output, so the
    // expected members are reversed to match.
    std::reverse(expected.enabled_members.begin(), expected.enabled_members.end());
    EXPECT_EQ(*live, expected);
}

} // namespace
