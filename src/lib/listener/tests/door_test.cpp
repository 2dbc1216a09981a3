// The listener's admission rule at a full table and at an address's share: who is let in (and
// whose connection is closed for it), who waits, and who is closed, for members' and strangers'
// newcomers; what an address holds counts its newcomers in the room.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/door.hpp"

namespace {

using namespace Https_server::Door;
using Hold = Seat::Hold;
using Kind = Verdict::Kind;

// Members: 10.0.0.*; strangers: 10.0.1.*.
Address ip(const char* a) { return boost::asio::ip::make_address(a); }
const char* const m1 = "10.0.0.1";
const char* const m2 = "10.0.0.2";
const char* const s1 = "10.0.1.1";
const char* const s2 = "10.0.1.2";
const char* const s3 = "10.0.1.3";

bool member(const char* a) { return std::string(a).starts_with("10.0.0."); }

// A connection at the table: its address, what holds it, and when it entered its phase (smaller
// is older).
struct At {
    const char* from;
    Hold hold;
    int since;
};

struct Case {
    const char* what;
    std::vector<At> table;
    const char* newcomer;
    Verdict verdict;
    std::size_t per_address = 16;
    std::map<std::string, std::size_t> room = {}; // newcomers waiting, besides this one
};

Verdict in(std::optional<std::size_t> victim = std::nullopt) { return {Kind::let_in, victim}; }
const Verdict waits{Kind::wait, std::nullopt};
const Verdict closed{Kind::close, std::nullopt};

TEST(Door, WhoIsLetInWhoWaitsAndWhoIsClosed) {
    const Case cases[] = {
        {"a free seat: a stranger is let in",
         {{s1, Hold::other, 0}, {s2, Hold::handled, 1}, {m1, Hold::other, 2}},
         s3,
         in()},
        // The review's case: the strangers' all with the handler, two members' addresses that
        // hold one idle connection each; the other member's is the older.
        {"a member's newcomer takes its own address's idle place, though another member's is older",
         {{s1, Hold::handled, 0},
          {s2, Hold::handled, 1},
          {m2, Hold::other, 2},
          {m1, Hold::other, 3}},
         m1,
         in(3)},
        {"the same with its own address's the older",
         {{s1, Hold::handled, 0},
          {s2, Hold::handled, 1},
          {m1, Hold::other, 2},
          {m2, Hold::other, 3}},
         m1,
         in(2)},
        {"a stranger's newcomer takes its own address's idle place, though another stranger's of "
         "an address that holds no more is older",
         {{s1, Hold::other, 3},
          {s2, Hold::other, 2},
          {m1, Hold::handled, 0},
          {m2, Hold::handled, 1}},
         s1,
         in(0)},
        {"a member's newcomer: another member's address that holds more gives its oldest",
         {{s1, Hold::handled, 0},
          {m2, Hold::other, 2},
          {m2, Hold::other, 1},
          {m1, Hold::handled, 3}},
         m1,
         in(2)},
        {"a member's newcomer: a stranger's place first, though the stranger holds fewer",
         {{m2, Hold::other, 0}, {m2, Hold::other, 1}, {s1, Hold::other, 2}, {m1, Hold::handled, 3}},
         m1,
         in(2)},
        {"a member's newcomer: a stranger's place, though the stranger holds no more",
         {{m1, Hold::handled, 0},
          {m1, Hold::handled, 1},
          {s1, Hold::other, 2},
          {s2, Hold::handled, 3}},
         m1,
         in(2)},
        {"a member's newcomer waits when only another member's address holding no more could "
         "give way",
         {{s1, Hold::handled, 0},
          {s2, Hold::handled, 1},
          {m2, Hold::other, 2},
          {m1, Hold::handled, 3}},
         m1,
         waits},
        {"a stranger's newcomer never closes a member's connection: it waits",
         {{m1, Hold::other, 0}, {m1, Hold::other, 1}, {m2, Hold::other, 2}, {s1, Hold::handled, 3}},
         s2,
         waits},
        {"a stranger's newcomer: the address that holds the most gives its oldest",
         {{s1, Hold::other, 1}, {s1, Hold::other, 0}, {s2, Hold::other, 2}, {m1, Hold::handled, 3}},
         s3,
         in(1)},
        {"a stranger's newcomer waits when another stranger's address holds no more than its own",
         {{s1, Hold::handled, 0},
          {s1, Hold::handled, 1},
          {s2, Hold::other, 2},
          {m1, Hold::handled, 3}},
         s1,
         waits},
        {"an answer being written gives way at a full table",
         {{s1, Hold::answer, 0},
          {s1, Hold::handled, 1},
          {m1, Hold::handled, 2},
          {s2, Hold::handled, 3}},
         s3,
         in(0)},
        {"every connection with the handler: a member's newcomer waits",
         {{s1, Hold::handled, 0},
          {s2, Hold::handled, 1},
          {m1, Hold::handled, 2},
          {m2, Hold::handled, 3}},
         m1,
         waits},
        {"every connection with the handler: a stranger's newcomer waits",
         {{s1, Hold::handled, 0},
          {s2, Hold::handled, 1},
          {m1, Hold::handled, 2},
          {m2, Hold::handled, 3}},
         s3,
         waits},
        {"a stranger's handshake in flight holds no place",
         {{s1, Hold::other, 0}, {s2, Hold::other, 1}, {s1, Hold::other, 2}},
         s3,
         in()},
        // One let in and not yet served is never replaced for a later newcomer of an address
        // that holds as many.
        {"a stranger's newcomer waits when another stranger's address, not yet served, holds "
         "as many as its own, the newcomer counted",
         {{s1, Hold::fresh, 0},
          {s2, Hold::handled, 1},
          {m1, Hold::handled, 2},
          {m2, Hold::handled, 3}},
         s3,
         waits},
        {"a stranger's served connection gives way to an address that holds as many",
         {{s1, Hold::other, 0},
          {s2, Hold::handled, 1},
          {m1, Hold::handled, 2},
          {m2, Hold::handled, 3}},
         s3,
         in(0)},
        {"a stranger's newcomers waiting in the room count for its address",
         {{s1, Hold::fresh, 0},
          {s1, Hold::fresh, 1},
          {m1, Hold::handled, 2},
          {m2, Hold::handled, 3}},
         s3,
         waits,
         16,
         {{s3, 1}}},
        {"another stranger's newcomers waiting in the room count for their address",
         {{s1, Hold::fresh, 0},
          {s2, Hold::fresh, 1},
          {m1, Hold::handled, 2},
          {m2, Hold::handled, 3}},
         s3,
         in(1),
         16,
         {{s2, 1}}},
        {"at its share: its own oldest not served yet",
         {{s1, Hold::answer, 0}, {s1, Hold::other, 2}, {s1, Hold::fresh, 1}},
         s1,
         in(2),
         3},
        {"at its share: its own oldest that is neither handled nor answering",
         {{s1, Hold::answer, 0}, {s1, Hold::other, 2}, {s1, Hold::other, 1}},
         s1,
         in(2),
         3},
        {"at its share with all handled or answering: closed, though seats are free",
         {{m1, Hold::answer, 0}, {m1, Hold::handled, 1}},
         m1,
         closed,
         2},
    };
    for (const auto& c : cases) {
        std::vector<Seat> seats;
        for (const auto& a : c.table)
            seats.push_back(
                {ip(a.from), member(a.from), a.hold, Time(std::chrono::seconds(a.since))});
        auto room = c.room;
        ++room[c.newcomer];
        const In_room in_room = [&](const Address& a) {
            for (const auto& [from, n] : room)
                if (ip(from.c_str()) == a)
                    return n;
            return std::size_t{0};
        };
        const Verdict v = admit(seats, {ip(c.newcomer), member(c.newcomer)}, in_room,
                                Bounds{.connections = 4, .per_address = c.per_address});
        EXPECT_EQ(static_cast<int>(v.kind), static_cast<int>(c.verdict.kind)) << c.what;
        EXPECT_EQ(v.victim, c.verdict.victim) << c.what;
    }
}

} // namespace
