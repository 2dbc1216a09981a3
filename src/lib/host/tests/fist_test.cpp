/*
 * Checks the Fist enumeration of named points. Every point converts to and from its name, names
 * are read in any letter case, and unknown names fail with a fixed invalid-argument text. The
 * rendezvous list is the first eight points, without the two Sbd settings.
 */
#include "host/fist.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "rpc/errors.hpp"

namespace {

using Fist::t;

// Casts each char to unsigned char before calling f, since the ctype functions need a value
// representable as unsigned char or EOF.
std::string with_case(std::string s, int (*f)(int)) {
    std::transform(s.begin(), s.end(), s.begin(), [f](unsigned char c) { return char(f(c)); });
    return s;
}

TEST(Fist, TextFormOfEveryPoint) {
    const std::pair<t, const char*> table[] = {
        {t::Distribute_state_before_new_config, "Distribute_state_before_new_config"},
        {t::Distribute_state_before_validate, "Distribute_state_before_validate"},
        {t::Distribute_state_before_pre_reload, "Distribute_state_before_pre_reload"},
        {t::Distribute_state_before_reload, "Distribute_state_before_reload"},
        {t::Distribute_state_before_abort, "Distribute_state_before_abort"},
        {t::Nominated_remote_eject_member, "Nominated_remote_eject_member"},
        {t::Before_remote_cluster_lock, "Before_remote_cluster_lock"},
        {t::Before_stop, "Before_stop"},
        {t::Sbd_timeout, "Sbd_timeout"},
        {t::Sbd_extra_options, "Sbd_extra_options"},
    };
    // The table must follow the order of Fist::all and have the same length, so a point added to
    // the enumeration fails here until it is listed.
    ASSERT_EQ(std::size(table), Fist::all.size());
    for (std::size_t i = 0; i < std::size(table); ++i) {
        auto [point, name] = table[i];
        EXPECT_EQ(Fist::all[i], point) << name;
        EXPECT_EQ(Fist::to_string(point), name);
        EXPECT_EQ(Fist::of_string(name), point) << name;
        EXPECT_EQ(Fist::of_string(with_case(name, ::tolower)), point) << name;
        EXPECT_EQ(Fist::of_string(with_case(name, ::toupper)), point) << name;
    }
}

TEST(Fist, UnknownNamesFail) {
    for (const char* text : {"Before_stopp", "", "Before stop", "Sbd"}) {
        try {
            (void)Fist::of_string(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const std::invalid_argument& e) {
            // The message is the same for every rejected name and does not quote the text.
            EXPECT_EQ(Rpc::error_text(e), "Invalid_argument(\"result value is (Error _)\")")
                << text;
        }
    }
    // A double quote ends the JSON string early: the reader refuses the text.
    try {
        (void)Fist::of_string("Before\"_stop");
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "failed as an unknown name, not at the JSON reader";
    } catch (const std::exception&) {
    }
}

// list must equal the leading entries of all. The two Sbd points, which come last, are not
// rendezvous points.
TEST(Fist, ListHoldsTheEightRendezvousPoints) {
    EXPECT_EQ(Fist::list.size(), 8u);
    for (std::size_t i = 0; i < Fist::list.size(); ++i)
        EXPECT_EQ(Fist::list[i], Fist::all[i]);
    for (t p : Fist::list)
        EXPECT_TRUE(p != t::Sbd_timeout && p != t::Sbd_extra_options);
}

TEST(Fist, TypeDescriptionIsTheVariantT) {
    EXPECT_EQ(Fist::t_def().name, "t");
    EXPECT_TRUE(Fist::t_def().description.empty());
}

} // namespace
