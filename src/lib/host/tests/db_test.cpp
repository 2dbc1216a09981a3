// The store: the byte-exact file, loading, transactions and sections, and the failure paths that
// must leave the old file intact.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/oneshot.hpp"
#include "async/tests/loop.hpp"
#include "host/db.hpp"
#include "host/tests/run_loop.hpp"
#include "rpc/errors.hpp"
#include "rpc/jsonrpc.hpp"
#include "stdext/unixext.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using Cluster_interface::address;
using Cluster_interface::cluster_config;
using Cluster_interface::node;
using cluster_test::exists;
using cluster_test::mode_of;
using cluster_test::slurp;
using cluster_test::spit;
using cluster_test::TempDir;
using Corosync_fake_types::corosync_state;
using Corosync_fake_types::local_config;

using Cluster_test::run;

std::string error_text_of(const std::function<void()>& f) {
    try {
        // Runs f and returns the RPC error text of whatever it throws, or the literal "no failure"
        // when it returns normally. An expected failure and an unexpected success therefore both
        // show up as a string mismatch.
        f();
    } catch (...) {
        return Rpc::error_text(std::current_exception());
    }
    return "no failure";
}

// A one-member configuration in which only the version varies. full_record uses versions 7 and 6,
// so the current and old configs serialize to different text.
cluster_config config(int64_t version) {
    return cluster_config{"alpha", {node{{"10.0.0.1"}, 1}}, "c2VjcmV0", version, 20000, 650};
}

// Sets every field of the record, including the nested fake state, so that full_golden exercises
// each key the file format can hold.
Db::db full_record() {
    Db::db r;
    r.max_config_version = 7;
    r.cluster_config = config(7);
    r.old_cluster_config = config(6);
    r.local_declared_someone_dead = true;
    r.local_member = address{"10.0.0.1"};
    r.all_members = std::vector<node>{{{"10.0.0.1"}, 1}, {{"10.0.0.2"}, 2}};
    r.old_all_members = std::vector<node>{{{"10.0.0.1"}, 1}};
    r.token = "tok-123";
    r.lockspace = "ls";
    local_config fs;
    fs.name = "h1";
    fs.addr = address{"10.0.0.1"};
    fs.live_config = config(7);
    fs.state = corosync_state::Has_quorum;
    fs.partition_id = 2;
    fs.num_times_booted = 3;
    fs.in_dlm_lockspace = true;
    fs.has_ever_seen_quorum = true;
    r.fake_state = fs;
    return r;
}

// Expected text of config(7). Keys are in reverse field order, and the only difference from
// config6 is config_version.
const std::string config7 =
    R"({"cluster_token_coefficient_ms":650,"cluster_token_timeout_ms":20000,"config_version":7,)"
    R"("authkey":"c2VjcmV0","enabled_members":[{"id":1,"addr":["IPv4","10.0.0.1"]}],"cluster_name":"alpha"})";
const std::string config6 =
    R"({"cluster_token_coefficient_ms":650,"cluster_token_timeout_ms":20000,"config_version":6,)"
    R"("authkey":"c2VjcmV0","enabled_members":[{"id":1,"addr":["IPv4","10.0.0.1"]}],"cluster_name":"alpha"})";

// Written by hand from the file format: keys last field first, compact, no trailing newline.
const std::string full_golden =
    R"({"fake_state":{"has_ever_seen_quorum":true,"in_dlm_lockspace":true,"num_times_booted":3,)"
    R"("partition_id":2,"state":"Has_quorum","live_config":)" +
    config7 +
    R"(,"addr":["IPv4","10.0.0.1"],"name":"h1"},"lockspace":"ls","token":"tok-123",)"
    R"("old_all_members":[{"id":1,"addr":["IPv4","10.0.0.1"]}],)"
    R"("all_members":[{"id":1,"addr":["IPv4","10.0.0.1"]},{"id":2,"addr":["IPv4","10.0.0.2"]}],)"
    R"("local_member":["IPv4","10.0.0.1"],"local_declared_someone_dead":true,"old_cluster_config":)" +
    config6 + R"(,"cluster_config":)" + config7 + R"(,"max_config_version":7})";

// Walks the store from first start. init_real leaves a zero-byte file with mode 0600 and an empty
// record. Each finished transaction then rewrites the whole file with the serialized record.
TEST(DbFile, FirstStartCreatesAnEmptyFileThenTransactionsWriteTheExactBytes) {
    TempDir dir;
    const std::string path = dir / "var/db";
    async::test::Loop loop;
    Db::handle h = loop.run(Db::init_real(path));
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(mode_of(path), 0600u);
    // A field that was never set is reported by name through Not_found_in_db rather than as a
    // default value.
    EXPECT_EQ(error_text_of([&] { Db::get_now(*h, Db::Fields::token); }),
              R"(Tavo_cluster.Db.Not_found_in_db("token"))");

    // A transaction whose body only reads still writes the (empty) record.
    loop.run(Db::with_transaction(h, [](Db::handle) -> asio::awaitable<void> { co_return; }));
    // Saving writes the serialized empty record, so after one transaction the file holds two bytes
    // instead of zero.
    EXPECT_EQ(slurp(path), "{}");

    loop.run(Db::with_transaction(h, [](Db::handle h) -> asio::awaitable<void> {
        h->record = full_record();
        co_return;
    }));
    // The file and Db::serialize agree byte for byte with the hand-written golden text, and the
    // rewrite keeps mode 0600.
    EXPECT_EQ(slurp(path), full_golden);
    EXPECT_EQ(Db::serialize(full_record()), full_golden);
    EXPECT_EQ(mode_of(path), 0600u);
}

// Each case loads a file through init_real and checks the record. Zero bytes and an empty object
// both give a default record, keys match regardless of order and letter case, and unknown keys are
// skipped.
TEST(DbFile, LoadTable) {
    struct Case {
        const char* name;
        std::string text;
        Db::db expected;
    };
    Db::db small;
    small.token = "t";
    small.max_config_version = 3;
    const Case cases[] = {
        {"zero bytes", "", Db::db{}},
        {"empty object", "{}", Db::db{}},
        {"full, as written", full_golden, full_record()},
        {"shuffled keys and blanks", R"( { "max_config_version" : 3 ,
            "token":"t" } )",
         small},
        {"unknown keys and other letter case",
         R"({"future_field":[1,2],"TOKEN":"t","Max_Config_Version":3})", small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        spit(dir / "db", c.text);
        Db::handle h = run(Db::init_real(dir / "db"));
        EXPECT_EQ(h->record, c.expected);
        // The handle keeps the path it was loaded from.
        EXPECT_EQ(h->path, dir / "db");
        EXPECT_EQ(slurp(dir / "db"), c.text); // loading writes nothing
    }
}

// Text that parses as JSON but does not fit the record fails as Failure prefixed by the file path.
// Cut-off JSON fails earlier as a parse error, and a missing file fails as a Unix error.
TEST(DbFile, UnreadableContentsFail) {
    struct Case {
        const char* name;
        std::string text;
        std::string failure;
    };
    const Case cases[] = {
        {"top-level array", "[1,2]", "Failed to unmarshal DB"},
        {"wrong value type", R"({"token":5})", "Failed to unmarshal DB"},
        {"unknown state tag", R"({"fake_state":{"state":"Bogus"}})", "Failed to unmarshal DB"},
    };
    // Each failure names the store's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        spit(dir / "db", c.text);
        EXPECT_EQ(error_text_of([&] { run(Db::load(dir / "db")); }),
                  "Failure(\"" + (dir / "db") + ": " + c.failure + "\")");
    }
    TempDir dir;
    // The string value is never closed, so the JSON reader rejects the text before any
    // unmarshalling.
    spit(dir / "db", R"({"token":"abc)");
    try {
        run(Db::load(dir / "db"));
        ADD_FAILURE() << "loaded a cut-off store";
    } catch (const Jsonrpc::Parse_error& e) {
        // rfind with start position 0 can only match at the front, so this checks that the message
        // begins with the path and a colon.
        EXPECT_EQ(std::string(e.what()).rfind(dir / "db" + ": ", 0), 0u) << e.what();
    }
    EXPECT_THROW(run(Db::load(dir / "missing")), Unixext::Unix_error);
}

// The save fails after the body ran. The error comes out of with_transaction as a Unix error, yet
// the in-memory record keeps the body's write and the transaction mutex is free again.
TEST(DbFile, AFailedSaveLeavesTheOldFileIntactAndTheNewRecordInMemory) {
    TempDir dir;
    const std::string path = dir / "db";
    spit(path, R"({"token":"old"})");
    async::test::Loop loop;
    Db::handle h = loop.run(Db::load(path));
    // Something that can be neither removed nor opened where the temporary file goes.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    // The file inside keeps the directory non-empty, so it cannot be removed as an empty directory
    // either.
    spit(path + ".tmp/x", "");
    EXPECT_THROW(loop.run(Db::with_transaction(h,
                                               [](Db::handle h) -> asio::awaitable<void> {
                                                   Db::set(*h, Db::Fields::token, "new");
                                                   co_return;
                                               })),
                 Unixext::Unix_error);
    // The failed save left the real file untouched; it still holds the text from before the
    // transaction.
    EXPECT_EQ(slurp(path), R"({"token":"old"})");
    EXPECT_EQ(Db::get_now(*h, Db::Fields::token), "new");
    EXPECT_FALSE(h->m_transaction.locked());
}

TEST(DbFile, SavedWithMode0600OverAPlanted0644Tmp) {
    TempDir dir;
    const std::string path = dir / "db";
    ::umask(022);
    spit(path + ".tmp", R"({"token":"planted"})");
    ::chmod((path + ".tmp").c_str(), 0644);
    async::test::Loop loop;
    // empty_db gives a handle bound to path without reading it. The token is set outside any
    // transaction and is written out by the next one, even one with an empty body.
    Db::handle h = Db::empty_db(path);
    Db::set(*h, Db::Fields::token, "secret");
    loop.run(Db::with_transaction(h, [](Db::handle) -> asio::awaitable<void> { co_return; }));
    EXPECT_EQ(slurp(path), R"({"token":"secret"})");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(exists(path + ".tmp"));
}

// A body that throws leaves the mutex released and its in-memory writes in place, but skips the
// save. The next successful transaction then persists those writes.
TEST(DbTransaction, AFailingBodyReleasesTheMutexKeepsItsWritesAndSavesNothing) {
    TempDir dir;
    const std::string path = dir / "db";
    async::test::Loop loop;
    Db::handle h = loop.run(Db::init_real(path));
    // The unreachable co_return makes the lambda a coroutine returning int.
    auto failing = [](Db::handle h) -> asio::awaitable<int> {
        Db::set(*h, Db::Fields::token, "fresh");
        throw std::runtime_error("body failed");
        co_return 0;
    };
    EXPECT_THROW(loop.run(Db::with_transaction(h, failing)), std::runtime_error);
    EXPECT_FALSE(h->m_transaction.locked());
    EXPECT_EQ(Db::get_now(*h, Db::Fields::token), "fresh"); // not rolled back
    // The file still holds the zero bytes that init_real created.
    EXPECT_EQ(slurp(path), "");                             // not saved
    // with_transaction hands back the body's own result, here 5.
    int r =
        loop.run(Db::with_transaction(h, [](Db::handle) -> asio::awaitable<int> { co_return 5; }));
    EXPECT_EQ(r, 5);
    EXPECT_EQ(slurp(path), R"({"token":"fresh"})"); // the next transaction writes it
}

// Three transactions queue on one mutex and run in spawn order, and each body sees the token left
// by the one before it.
TEST(DbTransaction, ConcurrentTransactionsRunOneAfterTheOtherInOrder) {
    async::test::Loop loop;
    Db::handle h = Db::init_fake();
    async::OneShot<> gate;
    std::vector<std::string> seen;
    auto body = [&](std::string name, bool wait) {
        // name and wait are copied because body returns before the transaction runs, while seen
        // and gate are shared by reference.
        return [&, name, wait](Db::handle h) -> asio::awaitable<void> {
            seen.push_back(name + " sees " + Db::find(*h, Db::Fields::token).value_or("-"));
            if (wait)
                co_await gate.wait();
            Db::set(*h, Db::Fields::token, name);
        };
    };
    auto t1 = loop.spawn(Db::with_transaction(h, body("one", true)));
    auto t2 = loop.spawn(Db::with_transaction(h, body("two", false)));
    auto t3 = loop.spawn(Db::with_transaction(h, body("three", false)));
    // After draining, only the first body has run and sits at the gate, with the other two queued
    // on the mutex.
    loop.drain();
    EXPECT_EQ(seen, std::vector<std::string>{"one sees -"});
    EXPECT_EQ(h->m_transaction.waiting(), 2u);
    // Opening the gate lets "one" finish. "two" and "three" then run in turn, each reading its
    // predecessor's name.
    loop.on_loop([&] { gate.resolver().resolve(); });
    EXPECT_TRUE(t1->ok() && t2->ok() && t3->ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"one sees -", "two sees one", "three sees two"}));
    EXPECT_FALSE(h->m_transaction.locked());
}

// Holding the inuse section blocks only another inuse section, while config, nested-RPC and
// transaction sections still complete. The holder's exception still frees the section for the
// blocked caller.
TEST(DbSections, EachSectionExcludesOnlyItselfAndAFailureReleasesIt) {
    async::test::Loop loop;
    Db::handle h = Db::init_fake();
    async::OneShot<> gate;
    auto hold = [&](Db::handle) -> asio::awaitable<void> {
        co_await gate.wait();
        throw std::runtime_error("section body failed");
    };
    auto quick = [](Db::handle) -> asio::awaitable<void> { co_return; };
    auto held = loop.spawn(Db::with_lock_inuse(h, hold));
    auto blocked = loop.spawn(Db::with_lock_inuse(h, quick));
    auto other1 = loop.spawn(Db::with_lock_config(h, quick));
    auto other2 = loop.spawn(Db::with_lock_nested_rpc(h, quick));
    auto other3 = loop.spawn(Db::with_transaction(h, quick));
    loop.drain();
    EXPECT_FALSE(blocked->done);
    EXPECT_TRUE(other1->ok() && other2->ok() && other3->ok());
    loop.on_loop([&] { gate.resolver().resolve(); });
    // The held body ends with its exception recorded on its task, and the blocked section then
    // runs.
    EXPECT_TRUE(held->done && held->error);
    EXPECT_TRUE(blocked->ok());
    EXPECT_FALSE(h->m_inuse.locked());
}

// set replaces the field while a copy taken earlier keeps the old value. remove clears the field,
// and a fake store has no file path.
TEST(DbFields, WritesReplaceTheRecordAndEarlierCopiesKeepTheirContents) {
    Db::handle h = Db::init_fake();
    Db::set(*h, Db::Fields::lockspace, "ls1");
    Db::db before = h->record;
    Db::set(*h, Db::Fields::lockspace, "ls2");
    EXPECT_EQ(before.lockspace, "ls1");
    EXPECT_EQ(run(Db::get(h, Db::Fields::lockspace)), "ls2");
    Db::remove(*h, Db::Fields::lockspace);
    EXPECT_FALSE(Db::find(*h, Db::Fields::lockspace));
    EXPECT_FALSE(h->path);
}

// get_nodeid fails with the field name while all_members is unset. Once set, it returns the id of
// the first entry with the address, here 9 rather than 11. An unknown address lists every stored
// address, duplicates included.
TEST(DbFields, GetNodeid) {
    Db::handle h = Db::init_fake();
    EXPECT_EQ(error_text_of([&] { Db::get_nodeid_now(*h, address{"10.0.0.9"}); }),
              R"(Tavo_cluster.Db.Not_found_in_db("all_members"))");
    Db::set(*h, Db::Fields::all_members,
            {{{"10.0.0.1"}, 4}, {{"10.0.0.2"}, 9}, {{"10.0.0.2"}, 11}});
    EXPECT_EQ(run(Db::get_nodeid(h, address{"10.0.0.2"})), 9);
    EXPECT_EQ(
        error_text_of([&] { Db::get_nodeid_now(*h, address{"10.0.0.9"}); }),
        R"(Tavo_cluster.Db.Not_found_in_db("get_nodeid: no node with address IPv4(10.0.0.9) in the DB. )"
        R"x(Addresses of nodes in the DB: IPv4(10.0.0.1), IPv4(10.0.0.2), IPv4(10.0.0.2)"))x");
}

// Each generated example text must parse, unmarshal and serialize back to exactly the same bytes.
TEST(DbExamples, GenTestDbsReadBack) {
    auto texts = Db::gen_test_dbs();
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
        Db::db r = Db::unserialize(Jsonrpc::of_string(text));
        EXPECT_EQ(Db::serialize(r), text);
    }
}

// State tags are accepted in any letter case, and an absent live_config stays empty and is left
// out when marshalling. A default local_config has a placeholder name and address with state
// Not_running.
TEST(FakeState, TagsReadInAnyLetterCaseAndDefaultsAreTheAbsentHost) {
    const auto& d = Corosync_fake_types::defs().local_config;
    for (const char* tag : {"Has_quorum", "has_quorum", "HAS_QUORUM"}) {
        auto v = Jsonrpc::of_string(
            std::string(R"({"name":"h","addr":["IPv4","1.2.3.4"],"state":")") + tag +
            R"(","partition_id":0,"num_times_booted":0,"in_dlm_lockspace":false,)"
            R"("has_ever_seen_quorum":false})");
        auto r = d.unmarshal(v);
        ASSERT_TRUE(r.ok()) << tag;
        EXPECT_EQ(r.value().state, corosync_state::Has_quorum);
        EXPECT_FALSE(r.value().live_config);
        EXPECT_EQ(Jsonrpc::to_string(d.marshal(r.value())).find("live_config"), std::string::npos);
    }
    auto bad = d.unmarshal(
        Jsonrpc::of_string(R"({"name":"h","addr":["IPv4","1.2.3.4"],"state":"Quorate",)"
                           R"("partition_id":0,"num_times_booted":0,"in_dlm_lockspace":false,)"
                           R"("has_ever_seen_quorum":false})"));
    ASSERT_FALSE(bad.ok());
    // The error reports the unmatched tag in lower case: Quorate becomes quorate.
    EXPECT_EQ(bad.error(), "Unknown tag 'quorate'");
    local_config absent;
    EXPECT_EQ(absent.name, "<unknown>");
    EXPECT_EQ(absent.addr.ipv4, "255.255.255.255");
    EXPECT_EQ(Corosync_fake_types::state_to_string(absent.state), "Not_running");
}

} // namespace
