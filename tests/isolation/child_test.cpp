#include "isolation/child.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using kivtest::spawn;
using kivtest::wait_child;

TEST(Child, ExitsWithWhatItsCodeReturns) {
    struct Case {
        int rc;
        bool fails; // the child records a failure of its own
        int status;
    } cases[] = {{0, false, 0}, {7, false, 7}, {0, true, 1}, {7, true, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rc " << c.rc << (c.fails ? ", failing" : ""));
        pid_t pid = spawn([&] {
            if (c.fails)
                ADD_FAILURE() << "the child's own failure (expected)";
            return c.rc;
        });
        EXPECT_EQ(wait_child(pid, 10), c.status);
    }
}

// A table of cases in one test forks a child per case: a case that failed
// before must not fail every child after it. The failure is recorded in a
// process of its own, so that this test itself stays green.
TEST(Child, AParentsEarlierFailureIsNotTheChilds) {
    fflush(stdout);
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        ADD_FAILURE() << "an earlier case's failure (expected)";
        pid_t inner = spawn([] { return 0; });
        _exit(wait_child(inner, 10));
    }
    int st = 0;
    ASSERT_EQ(waitpid(outer, &st, 0), outer);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the child counted its parent's failure";
}

} // namespace
