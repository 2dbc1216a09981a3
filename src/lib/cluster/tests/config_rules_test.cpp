// Member lists kept one entry per address (order, repeats and which id a repeated address keeps),
// and the configuration text that log lines show.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/config_rules.hpp"

namespace {

using Impl_corosync::ensure_unique;
using Impl_corosync::node;

// n builds a node from an address string and an id so the cases below stay short.
node n(const std::string& ip, int id) { return node{Impl_corosync::address{ip}, id}; }

// ensure_unique keeps one entry per address and sorts the entries descending by address text, and
// a repeated address keeps its last id.
TEST(EnsureUnique, OneEntryPerAddressDescendingLastIdWins) {
    struct Case {
        const char* what;
        std::vector<node> given, expected;
    };
    const std::vector<Case> cases{
        {"empty", {}, {}},
        {"already descending",
         {n("10.0.0.3", 3), n("10.0.0.2", 2)},
         {n("10.0.0.3", 3), n("10.0.0.2", 2)}},
        {"ascending",
         {n("10.0.0.1", 1), n("10.0.0.2", 2), n("10.0.0.3", 3)},
         {n("10.0.0.3", 3), n("10.0.0.2", 2), n("10.0.0.1", 1)}},
        {"text order, not numeric",
         {n("10.0.0.9", 9), n("10.0.0.10", 10)},
         {n("10.0.0.9", 9), n("10.0.0.10", 10)}},
        {"a repeat keeps the later id",
         {n("10.0.0.2", 2), n("10.0.0.1", 1), n("10.0.0.2", 7)},
         {n("10.0.0.2", 7), n("10.0.0.1", 1)}},
        {"three of one address among others",
         {n("10.0.0.5", 1), n("10.0.0.1", 4), n("10.0.0.5", 2), n("10.0.0.3", 6), n("10.0.0.5", 3)},
         {n("10.0.0.5", 3), n("10.0.0.3", 6), n("10.0.0.1", 4)}},
        {"all one address", {n("10.0.0.1", 1), n("10.0.0.1", 2)}, {n("10.0.0.1", 2)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ensure_unique(c.given), c.expected) << c.what;
}

// The filtered text must not contain the key. Printing the unfiltered configuration with the key
// set to "(Value filtered)" must give the same text, so filtering changes only the key.
TEST(FilteredConfigText, IsTheConfigurationsTextWithTheKeyReplaced) {
    Impl_corosync::cluster_config c{
        "lab", {n("10.0.0.1", 1), n("10.0.0.2", 2)}, "s3cret-key", 3, 2000, 0};
    const std::string text = Impl_corosync::filtered_string_of_cluster_config(c);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    c.authkey = "(Value filtered)";
    EXPECT_EQ(text, Impl_corosync::string_of_cluster_config(c));
}

} // namespace
