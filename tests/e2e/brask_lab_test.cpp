// brask against velkard-test: both processes real, brask reaching the test API with
// --url http://127.0.0.1:8900/, every answer read back from its --json output.
#include "lab_fixture.hpp"

namespace E2e {
namespace {

class E2eBrask : public Lab_test {
protected:
    // brask SUB-COMMAND ARGUMENT --url ... --json: the printed state; the run must succeed.
    state call(const std::string& sub_command, const std::string& argument) {
        const Brask_result r = brask.call_json(sub_command, argument);
        EXPECT_EQ(r.status, 0) << sub_command << " " << argument << "\n" << r.err;
        if (r.status != 0)
            throw std::runtime_error("brask " + sub_command + " failed");
        return state_of_json(r.out);
    }

    Brask brask;
};

const std::string init_1_2_3 = R"([1,["Init",{"cluster_id":0,"nodeidxs":[1,2,3],)"
                               R"("token_timeout":2.0,"token_coefficient":1.0}]])";

TEST_F(E2eBrask, RunAndExecuteBothDriveAnOperation) {
    state s = call("execute", R"([1,"Poweron"])");
    expect_summary(s, {}, {2, 3, 4});
    expect_host(s, 1, outsider());

    s = call("run", R"(["Poweron_multi",[2,3]])");
    expect_summary(s, {}, {4});
    expect_host(s, 3, outsider());
    expect_host(s, 4, powered_off());

    // Without --json the same state is printed as the text tree.
    const Brask_result tree =
        brask.run({"run", R"(["Sequence",[]])", "--url", "http://127.0.0.1:8900/"});
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.out.find("poweroff:"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("startup_finished:  true"), std::string::npos) << tree.out;
}

TEST_F(E2eBrask, AClusterFormedAndOneHostDisabledAndEnabled) {
    call("run", R"(["Poweron_multi",[1,2,3,4]])");
    state s = call("execute", init_1_2_3);
    expect_summary(s, {1, 2, 3}, {});
    for (long i = 1; i <= 3; ++i)
        expect_host(s, i, member(3, {1, 2, 3}, {1, 2, 3}));

    s = call("execute", R"([3,"Disable"])");
    expect_summary(s, {1, 2}, {});
    expect_host(s, 1, member(4, {1, 2}, {1, 2, 3}));
    expect_host(s, 3, {true, false, false, false, 4, {}, std::vector<long>{1, 2, 3}});

    s = call("execute", R"([3,"Enable"])");
    expect_summary(s, {1, 2, 3}, {});
    for (long i = 1; i <= 3; ++i)
        expect_host(s, i, member(5, {1, 2, 3}, {1, 2, 3}));
}

TEST_F(E2eBrask, ExpectFail) {
    call("execute", R"([1,"Poweron"])");
    // Joining a cluster that was never created fails, as expected: the batch succeeds.
    state s = call("run", R"(["ExpectFail",[1,["Join",0]]])");
    expect_host(s, 1, outsider());
    EXPECT_NE(daemon->err().find("Operation failed as expected: "), std::string::npos);

    // An operation that succeeds makes the batch fail: exit 2, the error object and the call
    // on the error stream.
    const Brask_result r = brask.call_json("run", R"(["ExpectFail",[2,"Poweron"]])");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Expected operation to fail, but it succeeded"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("RPC call failed on: "), std::string::npos) << r.err;
    // Its effect stays.
    s = call("run", R"(["Sequence",[]])");
    expect_summary(s, {}, {3, 4});
}

TEST_F(E2eBrask, DestroyAll) {
    call("run", R"(["Poweron_multi",[1,2,3]])");
    call("execute", init_1_2_3);
    state s = call("run", R"("DestroyAll")");
    expect_summary(s, {}, {1, 2, 3, 4});
    for (long i = 1; i <= 4; ++i)
        expect_host(s, i, powered_off());

    // Booted again, the hosts remember no cluster.
    s = call("run", R"(["Poweron_multi",[1,2,3]])");
    expect_summary(s, {}, {4});
    for (long i = 1; i <= 3; ++i)
        expect_host(s, i, outsider());
}

} // namespace
} // namespace E2e
