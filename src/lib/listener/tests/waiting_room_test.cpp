// The listener's waiting room: the order of turns (members' first, round-robin over addresses,
// first come first served within one, only ready entries, an address whose entry must wait
// passed), and who goes out when it is full (counting what addresses hold at the table, and taking
// an entry for silent only once it has sent nothing for the grace).

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "listener/waiting_room.hpp"

namespace {

using Https_server::Waiting_room;

// One newcomer: its name (also its id's order), address, and whether it is a member's and ready.
struct Arrival {
    const char* from; // "m..." a member's address, else a stranger's
    bool ready = true;
    int at_ms = -1; // when it comes; by default the id's second
};

constexpr auto grace = std::chrono::milliseconds(200);

struct Case {
    const char* what;
    std::size_t bound;
    std::vector<Arrival> arrivals;       // ids 1, 2, ... in this order
    std::vector<Waiting_room::Id> out;   // put out, in order
    std::vector<Waiting_room::Id> turns; // then, taking turns (not-ready ones made ready last)
    std::map<std::string, std::size_t> at_table = {};
};

Waiting_room::Address address_of(const char* name) {
    static const std::vector<std::string> names = {"ma", "mb", "a", "b", "c", "d", "e"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return boost::asio::ip::make_address_v4(0x0a000001 + static_cast<unsigned>(i));
    throw std::logic_error("no such address");
}

TEST(WaitingRoom, TurnsAndWhoGoesOut) {
    const Case cases[] = {
        {"members' first, then round-robin over addresses, each in order",
         10,
         {{"a"}, {"a"}, {"a"}, {"b"}, {"ma"}, {"c"}, {"mb"}, {"ma"}},
         {},
         {5, 7, 8, 1, 4, 6, 2, 3}},
        {"one that has sent nothing takes no turn",
         10,
         {{"a", false}, {"b"}, {"a"}},
         {},
         {2, 3, 1}},
        {"full: the address that holds the most gives its entry held longest",
         3,
         {{"a"}, {"b"}, {"a"}, {"c"}},
         {1},
         {3, 2, 4}},
        {"full of ready strangers of as many addresses: a ready newcomer of a new address puts out "
         "the entry held longest, never itself",
         3,
         {{"a"}, {"b"}, {"c"}, {"d"}},
         {1},
         {2, 3, 4}},
        {"full: a newcomer never goes out for a tied entry that came first; an address that "
         "holds the most gives its own, its newcomer's address included",
         2,
         {{"a"}, {"b"}, {"b"}, {"c"}, {"b"}},
         {2, 1, 3},
         {4, 5}},
        {"full: of the addresses that tie, one that has sent nothing",
         3,
         {{"a"}, {"b", false}, {"c"}, {"d"}},
         {2},
         {1, 3, 4}},
        {"full: of silent ones that tie, the one silent longest",
         2,
         {{"a", false}, {"b", false}, {"c"}},
         {1},
         {3, 2}},
        {"full: a newcomer that has sent nothing yet has had no time to: it enters beyond the "
         "bound "
         "for the grace, and nobody goes out",
         2,
         {{"a"}, {"b"}, {"c", false}},
         {},
         {1, 2, 3}},
        {"full: a burst whose first flights are on their way enters beyond the bound, up to as "
         "many "
         "again; then the entry that came first goes",
         2,
         {{"a"}, {"b"}, {"c", false, 3000}, {"d", false, 3001}, {"e", false, 3002}},
         {1},
         {2, 3, 4, 5}},
        {"full: a silent one goes before a ready one that came first",
         2,
         {{"b"}, {"a", false}, {"c"}},
         {2},
         {1, 3}},
        {"full: one that has sent nothing for less than the grace is not taken for silent: the "
         "entry that came first goes",
         2,
         {{"a", true, 0}, {"b", false, 1000}, {"c", true, 1150}, {"d", true, 1160}},
         {1},
         {3, 4, 2}},
        {"full: one that has sent nothing for the grace is taken for silent",
         2,
         {{"a", true, 0}, {"b", false, 1000}, {"c", true, 1200}},
         {2},
         {1, 3}},
        {"full: the newcomer's address holding the most gives its silent one",
         2,
         {{"a", false}, {"b"}, {"a"}},
         {1},
         {2, 3}},
        {"full: one place, newcomers that tie: each puts out the one before",
         1,
         {{"a"}, {"b"}, {"b"}},
         {1, 2},
         {3}},
        {"full: of the addresses that tie for the most, the entry held longest",
         4,
         {{"a"}, {"b"}, {"a"}, {"b"}, {"c"}},
         {1},
         {3, 2, 5, 4}},
        {"full: what an address holds at the table counts",
         2,
         {{"a"}, {"b"}, {"c"}},
         {2},
         {1, 3},
         {{"b", 3}}},
        {"full: what the newcomer's address holds at the table counts",
         2,
         {{"a"}, {"b"}, {"c"}},
         {3},
         {1, 2},
         {{"c", 2}}},
        {"full: a member's newcomer puts out a stranger's, though the stranger holds fewer",
         3,
         {{"ma"}, {"ma"}, {"a"}, {"ma"}},
         {3},
         {1, 2, 4}},
        {"full of members': a stranger's newcomer goes out itself; a member's puts out its own "
         "address's entry held longest",
         2,
         {{"ma"}, {"mb"}, {"a"}, {"ma"}},
         {3, 1},
         {2, 4}},
    };
    for (const auto& c : cases) {
        Waiting_room room(c.bound, grace);
        std::vector<Waiting_room::Id> out, turns, unready;
        Waiting_room::Id id = 0;
        for (const auto& a : c.arrivals) {
            ++id;
            const bool member = a.from[0] == 'm';
            auto at_table = [&](const Waiting_room::Address& address) {
                for (const auto& [name, n] : c.at_table)
                    if (address_of(name.c_str()) == address)
                        return n;
                return std::size_t{0};
            };
            const auto at = a.at_ms < 0 ? std::chrono::milliseconds(1000 * id)
                                        : std::chrono::milliseconds(a.at_ms);
            if (auto o = room.enter(id, address_of(a.from), member, a.ready, Waiting_room::Time(at),
                                    at_table))
                out.push_back(*o);
            if (!a.ready)
                unready.push_back(id);
        }
        EXPECT_LE(room.size(), 2 * c.bound) << c.what;
        for (;;) {
            auto next = room.next();
            if (!next) {
                if (unready.empty())
                    break;
                for (auto u : unready)
                    room.ready(u);
                unready.clear();
                continue;
            }
            turns.push_back(*next);
            room.leave(*next);
        }
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(turns, c.turns) << c.what;
        EXPECT_EQ(room.size(), 0u) << c.what;
    }
}

// An entry that must wait is passed: the next address's entries go first, and it keeps its place
// among its own address's.
TEST(WaitingRoom, APassedEntrysAddressGoesAfterTheOthers) {
    Waiting_room room(10, grace);
    const auto none = [](const Waiting_room::Address&) { return std::size_t{0}; };
    const char* const from[] = {"a", "a", "b", "c"};
    Waiting_room::Id id = 0;
    for (const char* f : from) {
        ++id;
        ASSERT_FALSE(room.enter(id, address_of(f), false, true,
                                Waiting_room::Time(std::chrono::seconds(id)), none));
    }
    ASSERT_EQ(room.next(), 1u);
    room.pass(1);
    std::vector<Waiting_room::Id> turns;
    while (auto next = room.next()) {
        turns.push_back(*next);
        room.leave(*next);
    }
    EXPECT_EQ(turns, (std::vector<Waiting_room::Id>{3, 4, 1, 2}));
}

// A stranger's entry let in while a member's entry waits (passed: its address at its share) was
// its address's turn: that address goes after the other strangers', so one address with many ready
// entries does not take every seat in a row.
TEST(WaitingRoom, AStrangersTurnEndsWhileAMembersEntryWaits) {
    Waiting_room room(10, grace);
    const auto none = [](const Waiting_room::Address&) { return std::size_t{0}; };
    const std::pair<const char*, bool> from[] = {
        {"ma", true}, {"a", false}, {"a", false}, {"b", false}};
    Waiting_room::Id id = 0;
    for (const auto& [f, member] : from) {
        ++id;
        ASSERT_FALSE(room.enter(id, address_of(f), member, true,
                                Waiting_room::Time(std::chrono::seconds(id)), none));
    }
    ASSERT_EQ(room.next(), 1u);
    room.pass(1); // the member's must wait
    ASSERT_EQ(room.next(false), 2u);
    room.leave(2); // let in
    EXPECT_EQ(room.next(false), 4u) << "address a took a second turn in a row";
}

// Entries the grace let in beyond the bound count once they are ready, or silent past the grace:
// the room puts out as many as the bound then needs (one just ready weighed as a newcomer: the
// entry that came first goes), and tells when the grace alone will take it over.
TEST(WaitingRoom, TheGracesExtraEntriesGoOnceTheyCount) {
    using Time = Waiting_room::Time;
    using std::chrono::milliseconds;
    Waiting_room room(2, grace);
    const auto none = [](const Waiting_room::Address&) { return std::size_t{0}; };
    const auto at = [](int ms) { return Time(milliseconds(10000 + ms)); };
    ASSERT_FALSE(room.enter(1, address_of("a"), false, true, at(0), none));
    ASSERT_FALSE(room.enter(2, address_of("b"), false, true, at(10), none));
    ASSERT_FALSE(room.enter(3, address_of("c"), false, false, at(20), none)); // within the grace
    ASSERT_FALSE(room.enter(4, address_of("d"), false, false, at(30), none));
    EXPECT_EQ(room.size(), 4u);
    EXPECT_EQ(room.trim(at(40), none), std::vector<Waiting_room::Id>{});
    EXPECT_EQ(room.over_bound_at(at(40)), at(20) + grace) << "when the first of them is silent";
    room.ready(3);
    EXPECT_EQ(room.trim(at(50), none, 3), std::vector<Waiting_room::Id>{1})
        << "the one just ready stays; the entry that came first goes";
    EXPECT_EQ(room.over_bound_at(at(50)), at(30) + grace);
    EXPECT_EQ(room.trim(at(30) + grace, none), std::vector<Waiting_room::Id>{4})
        << "silent past the grace, it goes first";
    EXPECT_EQ(room.size(), 2u);
    EXPECT_EQ(room.over_bound_at(at(300)), std::nullopt);
}

} // namespace
