// Lab hosts' addresses: the first address of a host name, the address change, and the driver's
// cached lookup.
#include <gtest/gtest.h>

#include <stdexcept>

#include "async/tests/loop.hpp"
#include "lab/fake_addresses.hpp"
#include "lab/lab.hpp"

namespace {

using Cluster_interface::address;

// One logger shared by every call to the fake address functions in this file; the tests check only
// returned addresses, table contents and error messages, never what is logged.
const Debug::Logger addresses_log("db");

// Only names spelled exactly "cluster" followed by decimal digits are accepted, and the number
// must be 0 to 255, giving 0.0.0.N. For example, "cluster16" gives 0.0.0.16. A number too large
// for any integer type is refused with the same above-255 message as 300. A sign, a space, a
// trailing letter or a capital C gets the format message.
TEST(FakeAddresses, FirstAddressOfAHostName) {
    struct Case {
        std::string host;
        std::string addr; // empty: refused with `error`
        std::string error;
    };
    const std::string bad_name = "Fake: expecting hostnames of the format 'cluster%d'";
    const std::vector<Case> cases{
        {"cluster1", "0.0.0.1", ""},
        {"cluster16", "0.0.0.16", ""},
        {"cluster255", "0.0.0.255", ""},
        {"cluster0", "0.0.0.0", ""},
        {"cluster256", "",
         "Fake: host cluster256 has a number above 255, which has no address 0.0.0.N"},
        {"cluster300", "",
         "Fake: host cluster300 has a number above 255, which has no address 0.0.0.N"},
        {"cluster99999999999999999999", "",
         "Fake: host cluster99999999999999999999 has a number above 255, which has no address "
         "0.0.0.N"},
        {"host1", "", bad_name},
        {"cluster", "", bad_name},
        {"cluster-1", "", bad_name},
        {"cluster+1", "", bad_name},
        {"cluster 1", "", bad_name},
        {"cluster1x", "", bad_name},
        {"Cluster1", "", bad_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Each case starts from an empty table, because an entry left by an earlier case would be
        // returned instead of the name's own address.
        Fake::address_table table;
        if (!c.addr.empty()) {
            EXPECT_EQ(Fake::generate_ip_address(table, c.host, addresses_log), address{c.addr});
            // A successful lookup also records the address under the host name.
            EXPECT_EQ(table.at(c.host), address{c.addr});
            continue;
        }
        // A refusal is an exception, and its message must match in full.
        try {
            Fake::generate_ip_address(table, c.host, addresses_log);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // A refused name leaves nothing behind in the table.
        EXPECT_TRUE(table.empty());
    }
}

TEST(FakeAddresses, TheTableWinsOverTheName) {
    Fake::address_table table{{"cluster16", address{"1.0.0.16"}}};
    EXPECT_EQ(Fake::generate_ip_address(table, "cluster16", addresses_log), address{"1.0.0.16"});
}

TEST(FakeAddresses, AddressChangeRaisesTheFirstOctet) {
    struct Case {
        std::string from, to;
    };
    const std::vector<Case> cases{
        {"0.0.0.16", "1.0.0.16"},
        {"1.0.0.16", "2.0.0.16"},
        {"0.0.0.5", "1.0.0.5"},
        {"254.0.0.5", "255.0.0.5"},
        {"255.0.0.5", "0.0.0.5"}, // wraps
        {"255.255.255.255", "0.255.255.255"},
        // Not a dotted quad: kept.
        {"0.0.0.300", "0.0.0.300"},
        {"", ""},
        {"1.2.3", "1.2.3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fake::increment_addr(address{c.from}, addresses_log), address{c.to}) << c.from;
    // For a string that is not a dotted quad, next_address has no value, while increment_addr
    // returns its input as it was.
    EXPECT_FALSE(Fake::next_address(address{"0.0.0.300"}).has_value());
}

// A node whose back end answers from a script and counts the questions.
struct Node_with_backend {
    // The node's get_addr closes over this object, so the object must stay where it was built for
    // as long as lookups run on it; a copy or move would leave the closure pointing at the old
    // one.
    Lab::lab_node node;
    // Counts each call to get_addr, including calls that fail.
    int asked = 0;
    std::vector<std::optional<address>> answers; // nothing: the back end fails

    Node_with_backend() {
        node.name = "cluster4";
        node.get_addr = [this]() -> boost::asio::awaitable<address> {
            // The n-th ask reads answers[n-1]; asking more often than the script allows throws
            // std::out_of_range from at() instead of reading past the end.
            auto answer = answers.at(asked++);
            if (!answer)
                throw std::runtime_error("no such host");
            co_return *answer;
        };
    }
};

// Runs one lookup on the loop and returns the message it threw, or "" when it produced an address;
// the address itself is discarded.
std::string lookup_error(async::test::Loop& l, Lab::lab_node& node) {
    try {
        l.run(Lab::lookup(node));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(LabLookup, NeverBootedWithoutCache) {
    async::test::Loop l;
    Node_with_backend n;
    // With no cached address and never booted, the lookup is refused before the back end is asked,
    // so asked stays 0.
    EXPECT_EQ(lookup_error(l, n.node), "Cannot lookup IP for node that was never powered on");
    EXPECT_EQ(n.asked, 0);
}

TEST(LabLookup, AsksOnceThenServesTheCache) {
    async::test::Loop l;
    Node_with_backend n;
    // The first ask fails and the second answers 0.0.0.4.
    n.answers = {std::nullopt, address{"0.0.0.4"}};
    n.node.is_booted = true;
    // A failing back end caches nothing: the next lookup asks again.
    EXPECT_EQ(lookup_error(l, n.node), "no such host");
    EXPECT_FALSE(n.node.addr.has_value());
    // This second ask succeeds and fills the cache, so asked is now 2.
    EXPECT_EQ(l.run(Lab::lookup(n.node)), address{"0.0.0.4"});
    EXPECT_EQ(n.asked, 2);
    // Cached: also after power-off, without asking.
    n.node.is_booted = false;
    // Served from the cache even though is_booted is false; asked stays 2.
    EXPECT_EQ(l.run(Lab::lookup(n.node)), address{"0.0.0.4"});
    // The driver's address change replaces the cache.
    Lab::set_addr(n.node, address{"1.0.0.4"});
    EXPECT_EQ(l.run(Lab::lookup(n.node)), address{"1.0.0.4"});
    EXPECT_EQ(n.asked, 2);
}

} // namespace
