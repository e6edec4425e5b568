/*
 * Checks the per-thread stacks of scope texts that assertions print, and the debug streams that
 * write to the console and a log file. A DebugStacker or DSTACK pushes its text on the calling
 * thread's stack and pops it when the scope ends; the stacks of all threads are found through
 * g_debug_stacks. The stream tests share the two slots of g_debugstreams, so their fixture saves
 * and restores them. Tests that end in a failed ASSERT run as death tests, since the assertion
 * ends the process.
 */
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "common/debug.h"
#include "support/testutil.h"

namespace {

const char SEPARATOR[] = "\n\n-------------\n  Separator  \n-------------\n\n";

// Null means that the calling thread has no open scope, as its entry exists only while at least
// one is open. The key is the thread id cast the same way as in threadHeader().
DebugStack *ownStack() {
    auto it = g_debug_stacks.find((unsigned long)pthread_self());
    return it == g_debug_stacks.end() ? nullptr : it->second;
}

// The id is that of the caller, so this has to run on the thread whose stack is expected.
std::string threadHeader() {
    char buf[64];
    snprintf(buf, sizeof(buf), "DEBUG STACK FOR THREAD %lx:\n", (unsigned long)pthread_self());
    return buf;
}

std::string printed(DebugStack *stack, bool everything) {
    LogCapture log;
    stack->print(log.file(), everything);
    return log.text();
}

// Restores both log slots after a test that opens and closes its own log file.
class DebugStreams : public testing::Test {
protected:
    // Clearing slot 1 keeps the log file that was open before out of the test's reach; slot 0
    // stays as it was.
    void SetUp() override {
        m_saved[0] = g_debugstreams[0];
        m_saved[1] = g_debugstreams[1];
        g_debugstreams[1] = nullptr;
    }
    void TearDown() override {
        // This has to come before the slots are restored, or it would act on the saved streams
        // instead of the test's own. Tests that already called it make this a second call.
        debugstreams_deinit();
        g_debugstreams[0] = m_saved[0];
        g_debugstreams[1] = m_saved[1];
    }
    FILE *m_saved[2];
    TempDir m_dir;
};

} // namespace

// A closed scope lowers depth but not max_depth, and its text stays in the frame until another
// scope overwrites it. That is why "inner" can still be printed after its block has ended.
TEST(DebugStack, LiveFramesAndLeftoverData) {
    ASSERT_EQ(ownStack(), nullptr);
    DebugStacker a("outer");
    {
        DebugStacker b("middle");
        { DebugStacker c("inner"); }
        DebugStack *stack = ownStack();
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->depth, 2);
        EXPECT_EQ(stack->max_depth, 3);
        EXPECT_EQ(printed(stack, false), threadHeader() + "#0  outer\n#1  middle\n");
        EXPECT_EQ(printed(stack, true),
                  threadHeader() + "#0  outer\n#1  middle\n(Leftover data: #2  inner)\n");

        LogCapture log;
        debug_stacks_print();
        // The frame just above the live ones is included, so debug_stacks_print() prints each
        // stack with everything set.
        EXPECT_EQ(log.text(),
                  "Debug stacks:\n" + threadHeader() + "#0  outer\n#1  middle\n(Leftover data: #2  inner)\n");
    }
    // With everything false only the frame just above the live ones is hidden.
    EXPECT_EQ(printed(ownStack(), false), threadHeader() + "#0  outer\n(Leftover data: #2  inner)\n");
}

TEST(DebugStack, LastScopeRemovesTheStack) {
    { DSTACK("%s: p2d=(%d,%d)", "MapSector* ServerMap::emergeSector(v2s16)", 3, -4); }
    EXPECT_EQ(ownStack(), nullptr);
    {
        LogCapture log;
        debug_stacks_print();
        EXPECT_EQ(log.text(), "Debug stacks:\n");
    }
    DSTACK("%s: p2d=(%d,%d)", "MapSector* ServerMap::emergeSector(v2s16)", 3, -4);
    ASSERT_NE(ownStack(), nullptr);
    // A max_depth of 1 shows that this is a new stack that kept nothing from the earlier scope.
    EXPECT_EQ(ownStack()->max_depth, 1);
    EXPECT_STREQ(ownStack()->frames[0], "MapSector* ServerMap::emergeSector(v2s16): p2d=(3,-4)");
}

TEST(DebugStack, LongTextIsCut) {
    std::string text(400, 'x');
    DebugStacker s(text.c_str());
    // A frame keeps 299 characters and the terminating zero. Plain text and formatted text are cut
    // at the same length.
    EXPECT_EQ(std::string(ownStack()->frames[0]), text.substr(0, 299));
    DSTACK("%s", text.c_str());
    EXPECT_EQ(std::string(ownStack()->frames[1]), text.substr(0, 299));
}

// A stack holds 50 frames. The scopes are kept through pointers so that all of them stay open
// together.
TEST(DebugStack, FiftyDeepOverflow) {
    std::vector<std::unique_ptr<DebugStacker>> scopes;
    std::vector<std::string> texts;
    for (int i = 0; i < 50; i++) {
        texts.push_back("scope " + std::to_string(i));
        scopes.emplace_back(new DebugStacker(texts.back().c_str()));
    }
    DebugStack *stack = ownStack();
    {
        DebugStacker extra("one too many");
        // The 51st scope is not recorded, and its end must not pop a frame that belongs to another
        // scope: depth is 50 both inside and after this block.
        EXPECT_EQ(stack->depth, 50);
    }
    EXPECT_EQ(stack->depth, 50);
    EXPECT_EQ(stack->max_depth, 50);
    std::string expected = threadHeader();
    for (int i = 0; i < 50; i++)
        expected += "#" + std::to_string(i) + "  scope " + std::to_string(i) + "\n";
    expected += "Probably overflown.\n";
    EXPECT_EQ(printed(stack, true), expected);
    // Scopes have to close in the reverse of the order they were opened, so they are removed from
    // the back one by one.
    while (!scopes.empty())
        scopes.pop_back();
    EXPECT_EQ(ownStack(), nullptr);
}

// The worker stays inside its scope until leave is set. Its wait releases m, which lets this
// thread lock it, see entered and print while both stacks exist.
TEST(DebugStack, EveryThreadIsPrinted) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, leave = false;
    std::thread worker([&] {
        DebugStacker s("worker scope");
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return leave; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    DebugStacker own("main scope");
    LogCapture log;
    debug_stacks_print();
    std::string text = log.text();
    // The order of the stacks depends on the thread ids, so each one is searched for separately.
    EXPECT_NE(text.find(threadHeader() + "#0  main scope\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#0  worker scope\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Debug stacks:\n", 0), 0u);
    {
        std::lock_guard<std::mutex> lock(m);
        leave = true;
    }
    cv.notify_all();
    worker.join();
}

// The path is cut to start at its last "src" directory, and the extension is dropped. A dot in a
// directory name, as in a.b, does not count as the start of an extension.
TEST(Debug, ModulePath) {
    const struct {
        const char *file, *module;
    } cases[] = {
        {"/home/dev/cubeyard/src/world/mapsector.cpp", "src/world/mapsector"},
        {"/home/dev/src/cubeyard/src/common/utility.h", "src/common/utility"},
        {"src/servermain.cpp", "src/servermain"},
        {"src/a.b/c", "src/a.b/c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(debug_module_path(c.file), c.module) << c.file;
}

namespace {
// Both scopes are open when the assertion fails for n = 3, so the report has two frames, the
// second with the formatted value.
void failInScope(int n) {
    DSTACK("void failInScope(int)");
    DSTACK("%s: n=%d", "inner", n);
    ASSERT(n == 2);
}

// The calling thread opens no scope, so only the worker's stack can be printed. Waiting for
// entered makes sure that this stack exists and that the assertion fails.
void failWithoutScopeWhileWorkerWaits() {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    std::thread worker([&] {
        DebugStacker s("worker scope");
        {
            std::lock_guard<std::mutex> lock(m);
            entered = true;
        }
        cv.notify_all();
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    // The worker never returns, so it cannot be joined, and destroying a joinable std::thread
    // would end the process before the assertion does.
    worker.detach();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return entered; });
    ASSERT(entered == false);
}
} // namespace

TEST(DebugDeathTest, AssertionPrintsLocationAndStacks) {
    // In this style the test program is started anew for the death test, so threads and scopes of
    // earlier tests do not show up in the child's output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(failInScope(3), "\nIn thread [0-9a-f]+:\n[^\n]*test_debug:[0-9]+: void "
                                 "\\{anonymous\\}::failInScope\\(int\\): Assertion 'n == 2' failed.\n"
                                 "Debug stacks:\n"
                                 "DEBUG STACK FOR THREAD [0-9a-f]+:\n"
                                 "#0  void failInScope\\(int\\)\n"
                                 "#1  inner: n=3\n$");
}

TEST(DebugDeathTest, AssertionInThreadWithoutScopePrintsOtherStacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The closing $ right after the worker's frame rules out an entry for the failing thread.
    EXPECT_DEATH(failWithoutScopeWhileWorkerWaits(), "Assertion 'entered == false' failed.\n"
                                                     "Debug stacks:\n"
                                                     "DEBUG STACK FOR THREAD [0-9a-f]+:\n"
                                                     "#0  worker scope\n$");
}

// With the first argument true nothing reaches standard error, and dummyout writes to neither
// place.
TEST_F(DebugStreams, LogFileOnlyWhenStderrDisabled) {
    std::string path = m_dir.path() + "/debug.txt";
    testing::internal::CaptureStderr();
    debugstreams_init(true, path.c_str());
    dstream << "to both" << std::endl;
    dstream_no_stderr << "file only" << std::endl;
    dummyout << "nowhere" << std::endl;
    debugstreams_deinit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(path), std::string(SEPARATOR) + "to both\nfile only\n");
}

TEST_F(DebugStreams, ConsoleAndFile) {
    std::string path = m_dir.path() + "/debug.txt";
    // Slot 0 is the console; setting it here makes the test independent of what the slot held
    // before.
    g_debugstreams[0] = stderr;
    debugstreams_init(false, path.c_str());
    testing::internal::CaptureStderr();
    dstream << "to both " << 42 << std::endl;
    dstream_no_stderr << "file only" << std::endl;
    derr_con << "con error" << std::endl;
    dout_con << "con info" << std::endl;
    dout_server << "server" << std::endl;
    // dstream and dout_server reach both places, dstream_no_stderr and derr_con only the file, and
    // dout_con neither.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to both 42\nserver\n");
    debugstreams_deinit();
    // A second run appends after its own separator.
    debugstreams_init(false, path.c_str());
    dstream_no_stderr << "second run" << std::endl;
    debugstreams_deinit();
    EXPECT_EQ(readFile(path), std::string(SEPARATOR) + "to both 42\nfile only\ncon error\nserver\n" +
                                  SEPARATOR + "second run\n");
}

// A missing directory is not created. Slot 1 then stays null and the call returns normally.
TEST_F(DebugStreams, UnopenableLogFileLeavesConsoleOnly) {
    debugstreams_init(false, (m_dir.path() + "/no/such/dir/debug.txt").c_str());
    EXPECT_EQ(g_debugstreams[1], nullptr);
}
