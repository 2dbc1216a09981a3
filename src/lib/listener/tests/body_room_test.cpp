// The body room's policy on its own, as a table of cases: each case lists its holders (in the
// order their bodies began, with their source addresses) and steps that ask for room, give it
// back, leave the queue or end; each step says what it leads to: the asker's outcome, and which
// waiters were granted (+X) or dropped (-X) meanwhile. After every step the budget is checked:
// what all hold adds up, and it stays within the budget unless one holder is alone in it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/body_room.hpp"
#include "listener/https_server.hpp"

namespace {

using Https_server::Body_room;

// Budgets and step sizes are written in these units, and `held` steps print a holder's hold
// divided by `KiB`, so the held amount is shown in whole KiB.
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Each step drives one `Body_room` call on one holder, except `held`, which only reads that
// holder's hold.
enum class Op {
    ask,     // room for `bytes` of body and read buffer: "X in", "X waits" or "X out"
    give,    // gives back down to `bytes`
    leave,   // stops waiting (its time ran out, it was closed)
    release, // its connection ends
    held,    // "X <KiB it holds of the budget>"
};

// `bytes` is read only by `ask` and `give`. `leads_to` lists, separated by single spaces, the
// grant and drop callbacks in the order they fired during the step, then the asker's own outcome,
// if any, last.
struct Room_step {
    Op op;
    const char* who;
    std::size_t bytes;
    const char* leads_to;
};

// Holders are begun in list order before any step runs; the cases expect waiters to be let in by
// that order, not by the order of their asks.
struct Room_case {
    const char* name;
    Https_server::Limits limits;
    std::vector<std::pair<const char*, const char*>> holders; // name, source; in order begun
    std::vector<Room_step> steps;
};

// Turns an ask result into the word used in `leads_to`, for example `granted` for "A" gives "A
// in".
std::string body_room_outcome(Body_room::Ask a) {
    switch (a) {
    case Body_room::Ask::granted:
        return "in";
    case Body_room::Ask::waits:
        return "waits";
    case Body_room::Ask::dropped:
        return "out";
    }
    // Reached only for a value outside the three cases; "?" can never match an expected outcome,
    // so such a value fails the step.
    return "?";
}

TEST(BodyRoom, GrantsSharesOrdersAndDrops) {
    // Sizes are chosen so that each step lands just on one side of a limit, for example A's 96 KiB
    // after 97 KiB with budget 100 KiB: 96 + 4 fits B and 97 + 4 does not.
    const Room_case cases[] = {
        {"a body that fits is let in; one that does not waits until room is given back",
         {.body_budget = 100 * KiB},
         {{"A", "10.0.0.1"}, {"B", "10.0.0.2"}},
         {{Op::ask, "A", 60 * KiB, "A in"},
          {Op::ask, "B", 60 * KiB, "B waits"},
          {Op::give, "A", 0, "+B"},
          {Op::held, "B", 0, "B 60"}}},
        {"waiters are let in by when their bodies began, not by when they asked",
         {.body_budget = 100 * KiB},
         {{"H", "10.0.0.1"}, {"A", "10.0.0.2"}, {"B", "10.0.0.3"}},
         {{Op::ask, "H", 90 * KiB, "H in"},
          {Op::ask, "B", 50 * KiB, "B waits"},
          {Op::ask, "A", 60 * KiB, "A waits"},
          {Op::give, "H", 40 * KiB, "+A"},
          {Op::give, "H", 0, ""},
          {Op::release, "A", 0, "+B"}}},
        {"a later body that fits does not pass one that waits for the budget",
         {.body_budget = 100 * KiB},
         {{"H", "10.0.0.1"}, {"A", "10.0.0.2"}, {"B", "10.0.0.3"}},
         {{Op::ask, "H", 80 * KiB, "H in"},
          {Op::ask, "A", 40 * KiB, "A waits"},
          {Op::ask, "B", 10 * KiB, "B waits"},
          {Op::give, "H", 50 * KiB, "+A +B"}}},
        {"no address holds more than its share; one waiting on its share holds up no other",
         {.body = 32 * KiB, .body_budget = 200 * KiB, .body_share = 80 * KiB},
         {{"A1", "10.0.0.1"}, {"A2", "10.0.0.1"}, {"B", "10.0.0.2"}},
         {{Op::ask, "A1", 60 * KiB, "A1 in"},
          {Op::ask, "A2", 40 * KiB, "A2 waits"},
          {Op::ask, "B", 40 * KiB, "B in"},
          {Op::give, "B", 0, ""},
          {Op::give, "A1", 30 * KiB, "+A2"}}},
        {"a share is never below one body at the limit with its read buffer",
         {.body = 100 * KiB, .body_budget = MiB, .body_share = 10 * KiB},
         {{"A1", "10.0.0.1"}, {"A2", "10.0.0.1"}},
         {{Op::ask, "A1", 60 * KiB, "A1 in"},
          {Op::ask, "A2", 56 * KiB, "A2 in"},
          {Op::ask, "A2", 57 * KiB, "A2 waits"}}},
        {"a body larger than the budget is let in alone, and the next waits for all of it",
         {.body = MiB, .body_budget = 100 * KiB},
         {{"A", "10.0.0.1"}, {"B", "10.0.0.2"}},
         {{Op::ask, "A", 300 * KiB, "A in"},
          {Op::ask, "B", 4 * KiB, "B waits"},
          {Op::give, "A", 97 * KiB, ""},
          {Op::give, "A", 96 * KiB, "+B"}}},
        {"room within the allowance is not taken from the budget",
         {.small_body = 32 * KiB, .body_budget = 100 * KiB},
         {{"H", "10.0.0.1"}, {"A", "10.0.0.2"}, {"B", "10.0.0.3"}},
         {{Op::ask, "H", 148 * KiB, "H in"},
          {Op::held, "H", 0, "H 100"},
          {Op::ask, "A", 48 * KiB, "A in"},
          {Op::ask, "B", 49 * KiB, "B waits"}}},
        {"what is given back never raises what a holder holds",
         {.body_budget = 100 * KiB},
         {{"A", "10.0.0.1"}},
         {{Op::ask, "A", 40 * KiB, "A in"},
          {Op::give, "A", 60 * KiB, ""},
          {Op::held, "A", 0, "A 40"}}},
        {"when every holder that holds room waits for more, the one that began last is dropped",
         {.body = MiB, .body_budget = 250 * KiB},
         {{"P", "10.0.0.1"}, {"Q", "10.0.0.2"}},
         {{Op::ask, "P", 100 * KiB, "P in"},
          {Op::ask, "Q", 100 * KiB, "Q in"},
          {Op::ask, "P", 200 * KiB, "P waits"},
          {Op::ask, "Q", 200 * KiB, "-Q Q out"},
          {Op::release, "Q", 0, "+P"}}},
        {"the newest of the waiting holders is dropped, not a newer body that holds nothing",
         {.body = MiB, .body_budget = 250 * KiB},
         {{"P", "10.0.0.1"}, {"Q", "10.0.0.2"}, {"R", "10.0.0.3"}},
         {{Op::ask, "P", 100 * KiB, "P in"},
          {Op::ask, "Q", 100 * KiB, "Q in"},
          {Op::ask, "R", 100 * KiB, "R waits"},
          {Op::ask, "P", 200 * KiB, "P waits"},
          {Op::ask, "Q", 200 * KiB, "-Q Q out"},
          {Op::release, "Q", 0, "+P"}}},
        {"a waiter at the head that leaves holding nothing lets in those behind it",
         {.body = MiB, .body_budget = 150 * KiB},
         {{"H", "10.0.0.1"}, {"W", "10.0.0.2"}, {"L", "10.0.0.3"}, {"M", "10.0.0.4"}},
         {{Op::ask, "H", 128 * KiB, "H in"},
          {Op::ask, "W", 32 * KiB, "W waits"},
          {Op::ask, "L", 20 * KiB, "L waits"},
          {Op::leave, "W", 0, "+L"},
          {Op::ask, "M", 20 * KiB, "M waits"}}},
        {"a waiter whose connection ends holding nothing lets in those behind it",
         {.body = MiB, .body_budget = 150 * KiB},
         {{"H", "10.0.0.1"}, {"W", "10.0.0.2"}, {"L", "10.0.0.3"}},
         {{Op::ask, "H", 128 * KiB, "H in"},
          {Op::ask, "W", 32 * KiB, "W waits"},
          {Op::ask, "L", 20 * KiB, "L waits"},
          {Op::release, "W", 0, "+L"}}},
        {"a waiter that holds room and leaves keeps it, and lets in those behind it that fit",
         {.body_budget = 100 * KiB},
         {{"A", "10.0.0.1"}, {"B", "10.0.0.2"}, {"C", "10.0.0.3"}},
         {{Op::ask, "A", 60 * KiB, "A in"},
          {Op::ask, "B", 30 * KiB, "B in"},
          {Op::ask, "A", 80 * KiB, "A waits"},
          {Op::ask, "C", 5 * KiB, "C waits"},
          {Op::leave, "A", 0, "+C"},
          {Op::held, "A", 0, "A 60"}}},
    };
    // Every case gets a new room, new holders and a new name map, so nothing one case holds or
    // queues carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string events;
        // `names` is passed in rather than captured because it is declared after this lambda. The
        // empty check keeps a leading space out of the string, so events read "+A +B".
        auto note = [&events](const char* sign, Body_room::Holder& h, const auto& names) {
            events += (events.empty() ? "" : " ") + std::string(sign) + names.at(&h);
        };
        // Keys are the holders' addresses, which stay fixed because each `Holder` lives behind a
        // `unique_ptr` that is moved, not the object.
        std::map<const Body_room::Holder*, std::string> names;
        // The expectations rely on grant and drop callbacks running inside the room call that
        // causes them, since events are cleared before each step and compared right after it.
        Body_room room(c.limits, {.granted = [&](Body_room::Holder& h) { note("+", h, names); },
                                  .dropped = [&](Body_room::Holder& h) { note("-", h, names); }});
        std::map<std::string, std::unique_ptr<Body_room::Holder>> holders;
        for (const auto& [name, source] : c.holders) {
            // Holders given the same source, such as A1 and A2, count against one address's share.
            auto h = std::make_unique<Body_room::Holder>(boost::asio::ip::make_address(source));
            // The name is recorded before the move below, while `h` still owns the holder.
            names[h.get()] = name;
            room.begin(*h, false);
            holders[name] = std::move(h);
        }
        for (const auto& s : c.steps) {
            SCOPED_TRACE(std::string("step on ") + s.who);
            // `at` throws for a step naming a holder the case did not list, which fails the test
            // instead of creating an empty entry.
            Body_room::Holder& h = *holders.at(s.who);
            // Clears events left over from the previous step or from `begin`, so only this step's
            // effects are compared.
            events.clear();
            std::string outcome;
            switch (s.op) {
            case Op::ask:
                outcome = std::string(s.who) + " " + body_room_outcome(room.ask(h, s.bytes));
                break;
            case Op::give:
                room.give_back(h, s.bytes);
                break;
            case Op::leave:
                room.leave(h);
                break;
            case Op::release:
                room.release(h);
                break;
            case Op::held:
                // Integer division rounds down, so a hold of 60 KiB prints as "B 60".
                outcome = std::string(s.who) + " " + std::to_string(h.held() / KiB);
                break;
            }
            // The outcome goes after the callbacks: "-Q Q out" means Q's drop callback ran before
            // `ask` returned `dropped`.
            if (!outcome.empty())
                events += (events.empty() ? "" : " ") + outcome;
            EXPECT_EQ(events, s.leads_to);
            // `sum` and `holding` are recomputed from every holder after each step, including
            // holders that took no part in it.
            std::size_t sum = 0;
            int holding = 0;
            for (const auto& [name, other] : holders) {
                sum += other->held();
                holding += other->held() > 0;
            }
            // The room's total must equal the sum of what each holder reports; any hold or
            // give-back that leaves them apart fails here.
            EXPECT_EQ(room.held(), sum);
            // Going over budget is accepted only when exactly one holder holds room, as when A
            // alone is let in with 300 KiB against a 100 KiB budget. The total is printed when the
            // check fails.
            EXPECT_TRUE(room.held() <= c.limits.body_budget || holding == 1) << room.held();
        }
        // This also releases holders a step already released, so a repeated release must leave
        // `held` and `waiting` unchanged for the checks below to pass.
        for (auto& [name, h] : holders)
            room.release(*h);
        // With every holder released, nothing may stay held or queued; a nonzero count here means
        // room or a waiter was lost along the way.
        EXPECT_EQ(room.held(), 0u);
        EXPECT_EQ(room.waiting(), 0u);
    }
}

} // namespace
