// The call workers: the calls of one key run one at a time in the order they
// came, other keys are not held up by a call that waits, a flood meets the
// caps, and a stop leaves no call unfinished and no thread behind.

#include "service/CallWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate calls wait at until the test opens it, and the record of what ran.
struct Board {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> started;
    std::vector<std::string> finished;
    std::vector<std::string> cancelled;
    int running = 0;
    int mostAtOnce = 0;

    void openGate()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
    // Waits (bounded) until pred holds; whether it does.
    template <typename Pred> bool waitFor(Pred pred)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 30s, [&] { return pred(*this); });
    }
};

struct Job {
    Board* board;
    std::string name;
    bool gated; // waits for the gate
};

void runJob(void* context, bool cancelled) noexcept
{
    auto* job = static_cast<Job*>(context);
    Board& b = *job->board;
    std::unique_lock<std::mutex> hold(b.lock);
    if (cancelled) {
        b.cancelled.push_back(job->name);
        b.changed.notify_all();
        return;
    }
    b.started.push_back(job->name);
    b.mostAtOnce = std::max(b.mostAtOnce, ++b.running);
    b.changed.notify_all();
    if (job->gated)
        b.changed.wait(hold, [&] { return b.open; });
    --b.running;
    b.finished.push_back(job->name);
    b.changed.notify_all();
}

// The workers count a call as pending until just after its job returns.
bool settles()
{
    for (int i = 0; i < 3000 && callWorkersPending() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    return callWorkersPending() == 0;
}

CallSubmit submit(const std::string& key, Job& job)
{
    return callWorkersSubmit(key.data(), key.size(), runJob, &job);
}

struct CallWorkersTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(callWorkersStart(4)); }
    void TearDown() override { callWorkersStop(); }
};

TEST_F(CallWorkersTest, OneKeyRunsInOrderOneAtATimeWhileOtherKeysGoOn)
{
    Board board;
    std::vector<Job> page(6);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = {&board, "page" + std::to_string(i), i == 0};
    for (Job& job : page)
        ASSERT_EQ(submit("https://a.example\nSID_A", job), CallSubmit::kQueued);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started.size() == 1; }));

    // The first call of the page waits; another page's calls all run.
    Job others[3] = {{&board, "other0", false}, {&board, "other1", false}, {&board, "other2", false}};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(submit("https://a.example\nSID_" + std::to_string(i), others[i]), CallSubmit::kQueued);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == 3; }));
    EXPECT_EQ(board.started.front(), "page0");
    EXPECT_EQ(board.started.size(), 4u) << "the page's next calls wait for its first";

    board.openGate();
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == 9; }));
    std::vector<std::string> pageOrder;
    for (const std::string& name : board.finished)
        if (name.rfind("page", 0) == 0)
            pageOrder.push_back(name);
    std::vector<std::string> sent;
    for (const Job& job : page)
        sent.push_back(job.name);
    EXPECT_EQ(pageOrder, sent);
    EXPECT_TRUE(settles());
}

TEST_F(CallWorkersTest, KeysDifferOnlyWithinTheirCap)
{
    // Keys that differ beyond the cap are one lane: the second waits.
    Board board;
    std::string base(kCallKeyCap, 'k');
    Job first{&board, "first", true};
    Job second{&board, "second", false};
    ASSERT_EQ(submit(base + "1", first), CallSubmit::kQueued);
    ASSERT_EQ(submit(base + "2", second), CallSubmit::kQueued);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started.size() == 1; }));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> hold(board.lock);
        EXPECT_EQ(board.started.size(), 1u);
    }
    board.openGate();
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == 2; }));
    EXPECT_EQ(board.finished, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CallWorkersTest, AFloodMeetsTheLaneCapAndTheQueueCap)
{
    Board board;
    std::vector<Job> jobs(kCallQueueCap + 8);
    for (size_t i = 0; i < jobs.size(); ++i)
        jobs[i] = {&board, std::to_string(i), true};

    // One page: its lane is full at kCallLaneCap calls.
    size_t next = 0;
    for (; next < kCallLaneCap; ++next)
        ASSERT_EQ(submit("one page", jobs[next]), CallSubmit::kQueued) << next;
    EXPECT_EQ(submit("one page", jobs[next]), CallSubmit::kFull);

    // Invented keys: the queue is full at kCallQueueCap calls, whatever the key.
    for (; next < kCallQueueCap; ++next)
        ASSERT_EQ(submit("key " + std::to_string(next), jobs[next]), CallSubmit::kQueued) << next;
    EXPECT_EQ(submit("a new key", jobs[next]), CallSubmit::kFull);
    EXPECT_EQ(callWorkersPending(), kCallQueueCap);

    board.openGate();
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == kCallQueueCap; }));
    ASSERT_TRUE(settles());
    EXPECT_EQ(submit("after the flood", jobs[next]), CallSubmit::kQueued);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == kCallQueueCap + 1; }));
}

TEST_F(CallWorkersTest, StopWaitsForRunningCallsAndCancelsWaitingOnes)
{
    Board board;
    Job running{&board, "running", true};
    Job waiting1{&board, "waiting1", false};
    Job waiting2{&board, "waiting2", false};
    ASSERT_EQ(submit("page", running), CallSubmit::kQueued);
    ASSERT_EQ(submit("page", waiting1), CallSubmit::kQueued);
    ASSERT_EQ(submit("page", waiting2), CallSubmit::kQueued);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started.size() == 1; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        callWorkersStop();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped.load()) << "the stop must wait for the running call";
    EXPECT_EQ(submit("page", waiting2), CallSubmit::kStopped);
    board.openGate();
    stopper.join();

    EXPECT_EQ(board.finished, (std::vector<std::string>{"running"}));
    EXPECT_EQ(board.cancelled, (std::vector<std::string>{"waiting1", "waiting2"}));
    EXPECT_EQ(callWorkersPending(), 0u);

    // Stopped twice is harmless, and the workers start again.
    callWorkersStop();
    ASSERT_TRUE(callWorkersStart(2));
    Job again{&board, "again", false};
    EXPECT_EQ(submit("page", again), CallSubmit::kQueued);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == 2; }));
}

TEST_F(CallWorkersTest, ACallerRunsAQuickCallOnlyWhenNoneIsPendingAndNoneStartsMeanwhile)
{
    Board board;
    ASSERT_TRUE(callWorkersBeginInline());
    Job queued{&board, "queued", true};
    ASSERT_EQ(submit("page", queued), CallSubmit::kQueued);
    EXPECT_FALSE(callWorkersBeginInline()) << "a call is pending: hand in";
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> hold(board.lock);
        EXPECT_TRUE(board.started.empty()) << "no call starts beside a quick one";
    }
    callWorkersEndInline();
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started.size() == 1; }));
    EXPECT_FALSE(callWorkersBeginInline()) << "a call is running";
    board.openGate();
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.finished.size() == 1; }));
    // Once it is done (its lane dropped), quick calls may run again.
    ASSERT_TRUE(settles());
    EXPECT_TRUE(callWorkersBeginInline());
    callWorkersEndInline();
    callWorkersStop();
    EXPECT_FALSE(callWorkersBeginInline()) << "stopped";
}

} // namespace
