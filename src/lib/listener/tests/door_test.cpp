// The listener's admission rule at a full table and at an address's share: who is let in (and
// whose connection is closed for it), who waits (and when to look again), and who is closed, for
// members' and strangers' newcomers; what an address holds counts its newcomers in the room, and
// a seat gives way to a stranger only once it has been at the table for the guard.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/door.hpp"

namespace {

using namespace Https_server::Door;
using namespace std::chrono_literals;
using Hold = Seat::Hold;
using Kind = Verdict::Kind;

// Members: 10.0.0.*; strangers: 10.0.1.*.
Address ip(const char* a) { return boost::asio::ip::make_address(a); }
const char* const m1 = "10.0.0.1";
const char* const m2 = "10.0.0.2";
const char* const s1 = "10.0.1.1";
const char* const s2 = "10.0.1.2";
const char* const s3 = "10.0.1.3";
const char* const s4 = "10.0.1.4";

bool member(const char* a) { return std::string(a).starts_with("10.0.0."); }

constexpr auto guard = 1000ms;
constexpr int old = 5000; // held well past the guard

// A connection at the table: its address, what holds it, how long it has been there (ms), and
// whether it is closing (its peer has ended it: its address does not count it).
struct At {
    const char* from;
    Hold hold;
    int held_ms = old;
    bool closing = false;
};

struct Case {
    const char* what;
    std::vector<At> table;
    const char* newcomer;
    Verdict verdict;
    std::size_t per_address = 16;
    std::map<std::string, std::size_t> room = {}; // newcomers waiting, besides this one
};

Verdict in(std::optional<std::size_t> victim = std::nullopt) { return Verdict::in(victim); }
Verdict waits(std::optional<Duration> retry = std::nullopt, bool others_may = false) {
    return {Kind::wait, std::nullopt, retry, others_may};
}
const Verdict closed = Verdict::closed();

Verdict admit_case(const Case& c, std::size_t connections = 4) {
    // What each address holds at the table and in the room, the newcomer counted in its own.
    std::map<std::string, std::size_t> holds = c.room;
    ++holds[c.newcomer];
    for (const auto& a : c.table)
        holds[a.from] += a.closing ? 0 : 1;
    std::vector<Seat> seats;
    for (const auto& a : c.table)
        seats.push_back({ip(a.from), member(a.from), a.hold, std::chrono::milliseconds(a.held_ms),
                         holds[a.from], a.closing});
    return admit(seats, {ip(c.newcomer), member(c.newcomer), holds.at(c.newcomer)},
                 Bounds{.connections = connections, .per_address = c.per_address, .guard = guard});
}

TEST(Door, WhoIsLetInWhoWaitsAndWhoIsClosed) {
    const Case cases[] = {
        {"a free seat: a stranger is let in, though every seat is young",
         {{s1, Hold::other, 0}, {s2, Hold::handled, 0}, {m1, Hold::other, 0}},
         s3,
         in()},
        {"a member's newcomer takes its own address's place, though another member's is held "
         "longer",
         {{s1, Hold::handled}, {s2, Hold::handled}, {m2, Hold::other, 9000}, {m1, Hold::other}},
         m1,
         in(3)},
        {"a stranger's newcomer takes its own address's place, though another stranger's of an "
         "address that holds no more is held longer",
         {{s1, Hold::other, 2000},
          {s2, Hold::other, 3000},
          {m1, Hold::handled},
          {m2, Hold::handled}},
         s1,
         in(0)},
        {"a member's newcomer: another member's address that holds as many gives its longest held",
         {{s1, Hold::handled},
          {m2, Hold::other, 2000},
          {m2, Hold::other, 3000},
          {m1, Hold::handled}},
         m1,
         in(2)},
        {"a member's newcomer takes a stranger's place however young, though the stranger holds "
         "fewer",
         {{m2, Hold::other}, {m2, Hold::other}, {s1, Hold::other, 0}, {m1, Hold::handled}},
         m1,
         in(2)},
        {"a member's newcomer waits when only another member's address holding fewer could give "
         "way",
         {{s1, Hold::handled}, {s2, Hold::handled}, {m2, Hold::other}, {m1, Hold::handled}},
         m1,
         waits()},
        {"a member's seat younger than the guard keeps its place for a member's newcomer",
         {{s1, Hold::handled}, {m2, Hold::other, 300}, {m2, Hold::other, 400}, {m1, Hold::handled}},
         m1,
         waits(600ms)},
        {"a stranger's newcomer never closes a member's connection: it waits",
         {{m1, Hold::other}, {m1, Hold::other}, {m2, Hold::other}, {s1, Hold::handled}},
         s2,
         waits()},
        {"a stranger's newcomer: the address that holds the most gives its longest held, though "
         "another's is held longer",
         {{s1, Hold::other, 2000},
          {s1, Hold::other, 3000},
          {s2, Hold::other, 9000},
          {m1, Hold::handled}},
         s3,
         in(1)},
        {"a stranger's newcomer waits when another stranger's address holds fewer; a newcomer of "
         "an address that holds less may pass it",
         {{s1, Hold::handled}, {s1, Hold::handled}, {s2, Hold::other}, {m1, Hold::handled}},
         s1,
         waits(std::nullopt, true)},
        {"an answer being written gives way at a full table",
         {{s1, Hold::answer}, {s1, Hold::handled}, {m1, Hold::handled}, {s2, Hold::handled}},
         s3,
         in(0)},
        {"every connection with the handler: a member's newcomer waits",
         {{s1, Hold::handled}, {s2, Hold::handled}, {m1, Hold::handled}, {m2, Hold::handled}},
         m1,
         waits()},
        {"every connection with the handler: a stranger's newcomer waits",
         {{s1, Hold::handled}, {s2, Hold::handled}, {m1, Hold::handled}, {m2, Hold::handled}},
         s3,
         waits()},
        // Strangers that tie: places go by the time their peers held them, never to the newcomer
        // for being the latest come.
        {"tied strangers: the seat held longest gives way to a newcomer of a new address",
         {{s1, Hold::other, 1500},
          {s2, Hold::other, 4000},
          {s3, Hold::other, 2500},
          {m1, Hold::handled}},
         s4,
         in(1)},
        {"tied strangers: a seat younger than the guard keeps its place; the newcomer waits for "
         "the soonest to pass it",
         {{s1, Hold::other, 900},
          {s2, Hold::other, 500},
          {s3, Hold::other, 999},
          {m1, Hold::handled}},
         s4,
         waits(1ms)},
        {"a stranger's newcomer waits for the seats of the address that holds the most to pass "
         "the guard, though a seat of an address that holds fewer passed it long ago",
         {{s1, Hold::other, 5000},
          {s2, Hold::other, 900},
          {s2, Hold::other, 800},
          {m1, Hold::handled}},
         s3,
         waits(100ms, true)},
        {"tied strangers: a young seat is passed over for an old one held less long than others "
         "with the handler",
         {{s1, Hold::other, 200},
          {s2, Hold::handled, 9000},
          {s3, Hold::other, 1200},
          {m1, Hold::handled}},
         s4,
         in(2)},
        {"a stranger's newcomers waiting in the room count for its address: it ties",
         {{s1, Hold::other, 3000},
          {s1, Hold::other, 2000},
          {m1, Hold::handled},
          {m2, Hold::handled}},
         s3,
         in(0),
         16,
         {{s3, 1}}},
        {"a stranger's newcomers waiting in the room count for its address: it holds more",
         {{s1, Hold::other}, {s1, Hold::other}, {m1, Hold::handled}, {m2, Hold::handled}},
         s3,
         waits(std::nullopt, true),
         16,
         {{s3, 2}}},
        {"another stranger's newcomers waiting in the room count for their address",
         {{s1, Hold::other, 3000},
          {s2, Hold::other, 2000},
          {m1, Hold::handled},
          {m2, Hold::handled}},
         s3,
         in(1),
         16,
         {{s2, 1}}},
        // An address whose connection just gave way has no mark against it: its next newcomer
        // ties like any other.
        {"a tied newcomer takes the seat held longest of another address that holds as many",
         {{s1, Hold::other, 1200},
          {s2, Hold::other, 3000},
          {m1, Hold::handled},
          {m2, Hold::handled}},
         s3,
         in(1)},
        {"at its share: its own held longest that is neither handled nor answering",
         {{s1, Hold::answer, 9000}, {s1, Hold::other, 2000}, {s1, Hold::other, 3000}},
         s1,
         in(2),
         3},
        {"at its share with its only other seat too young: it waits; another address's may pass",
         {{s1, Hold::answer}, {s1, Hold::other, 400}, {s1, Hold::handled}},
         s1,
         waits(600ms, true),
         3},
        // A closing seat (its peer ended it, its request not with the handler) holds its address
        // back nowhere.
        {"a closing seat gives way first, however young, to a newcomer of an address that holds "
         "fewer",
         {{s1, Hold::other, 5000},
          {s1, Hold::other, 4000},
          {s2, Hold::other, 100, true},
          {m1, Hold::handled}},
         s3,
         in(2)},
        {"at its share: its own closing seat gives way before its own held longest, however young",
         {{s1, Hold::other, 9000}, {s1, Hold::other, 3000}, {s1, Hold::other, 100, true}},
         s1,
         in(2),
         2},
        {"a closing seat does not count in its address's share: its next newcomer goes to a free "
         "seat",
         {{s1, Hold::other, 9000}, {s1, Hold::other, 100, true}},
         s1,
         in(),
         2},
        {"at its share with all handled or answering: closed, though seats are free",
         {{m1, Hold::answer}, {m1, Hold::handled}},
         m1,
         closed,
         2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admit_case(c), c.verdict) << c.what;
}

// A full table of 512 strangers from as many addresses, one seat each, and a newcomer of a new
// address: it is let in, in the place of the seat held longest.
TEST(Door, ANewcomerTiedWithSingleConnectionAddressesTakesTheLongestHeldSeat) {
    std::vector<Seat> seats;
    for (unsigned i = 0; i < 512; ++i)
        seats.push_back({boost::asio::ip::make_address_v4(0x0a020000 + i), false, Hold::other,
                         std::chrono::milliseconds(1000 + (i * 7919) % 20000), 1});
    seats[300].held = 30s;
    seats[301].hold = Hold::handled;
    seats[301].held = 60s;
    const Verdict v = admit(seats, {boost::asio::ip::make_address_v4(0x0a030000 + 128), false, 1},
                            Bounds{.connections = 512, .per_address = 16, .guard = guard});
    EXPECT_EQ(v, in(300));
}

} // namespace
