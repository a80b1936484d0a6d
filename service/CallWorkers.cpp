// Worker threads and per-page lanes for the dispatcher's calls.

#include "service/CallWorkers.h"

#include "common/runtime/Log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Call {
    CallJob job = nullptr;
    void* context = nullptr;
};

// The calls of one key. The front call is the running one while a worker has
// the lane; otherwise the lane waits in the ready list.
struct Lane {
    std::string key;
    std::deque<Call> calls;
    bool running = false;
};

// One per thread: it sleeps on its own condition, so the one woken is chosen.
struct Worker {
    std::condition_variable wake;
    bool woken = false;
};

// Emptied lanes kept for reuse: a call then makes and frees nothing of its
// own on the two threads it passes through.
constexpr size_t kSpareLanes = 16;
using LaneMap = std::unordered_map<std::string, Lane>;

struct CallWorkers {
    std::mutex lock;
    std::vector<std::unique_ptr<Worker>> workers;
    // Idle workers, the one idle the shortest last: it is woken first, so a
    // light load keeps to a few threads whose caches (the allocator's, the
    // adapter copies' thread data) are warm, as one listener thread was.
    std::vector<Worker*> idle;
    // Node-based: a Lane stays where it is while other keys come and go, so
    // the ready list may point at it.
    LaneMap lanes;
    std::vector<LaneMap::node_type> spare; // room for kSpareLanes, reserved at the start
    std::deque<Lane*> ready;
    std::vector<std::thread> threads;
    size_t pending = 0; // calls in all lanes, running ones included
    unsigned inlineCalls = 0; // quick calls run by their callers; workers wait
    bool running = false;
    bool stopping = false;
};
CallWorkers gl;

void finishCallLocked(Lane* lane)
{
    lane->calls.pop_front();
    lane->running = false;
    --gl.pending;
    if (lane->calls.empty()) {
        LaneMap::node_type node = gl.lanes.extract(gl.lanes.find(lane->key));
        if (gl.spare.size() < gl.spare.capacity())
            gl.spare.push_back(std::move(node));
    } else if (!gl.stopping) {
        // To the back: a page with many calls takes turns with the others.
        gl.ready.push_back(lane);
    }
}

// Wakes up to count idle workers, the most recently idle first.
void wakeIdleLocked(size_t count)
{
    while (count-- > 0 && !gl.idle.empty()) {
        Worker* worker = gl.idle.back();
        gl.idle.pop_back();
        worker->woken = true;
        worker->wake.notify_one();
    }
}

void workerMain(Worker* self) noexcept
{
    try {
        std::unique_lock<std::mutex> hold(gl.lock);
        for (;;) {
            if (gl.stopping)
                break;
            if (gl.ready.empty() || gl.inlineCalls > 0) {
                // The idle list has room for every worker (reserved at the
                // start), so this never allocates.
                self->woken = false;
                gl.idle.push_back(self);
                self->wake.wait(hold, [self] { return self->woken || gl.stopping; });
                continue;
            }
            Lane* lane = gl.ready.front();
            gl.ready.pop_front();
            lane->running = true;
            Call call = lane->calls.front();
            hold.unlock();
            call.job(call.context, false);
            hold.lock();
            finishCallLocked(lane);
        }
    } catch (...) {
        // Only the lock can throw here; a worker that cannot lock has nothing
        // left to do safely.
        logError("Call worker: ", "Lock failed");
    }
}

} // namespace

bool callWorkersStart(unsigned count) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(gl.lock);
        if (gl.running)
            return true;
        gl.stopping = false;
        if (count == 0)
            count = 1;
        gl.idle.clear();
        gl.idle.reserve(count);
        gl.spare.reserve(kSpareLanes);
        gl.workers.reserve(count);
        gl.threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            gl.workers.push_back(std::make_unique<Worker>());
            gl.threads.emplace_back(workerMain, gl.workers.back().get());
        }
        gl.running = true;
        return true;
    } catch (...) {
        logError("Call workers: ", "Cannot start");
    }
    callWorkersStop();
    return false;
}

void callWorkersStop() noexcept
{
    try {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(gl.lock);
            gl.running = false;
            gl.stopping = true;
            gl.ready.clear();
            threads.swap(gl.threads);
            for (auto& worker : gl.workers)
                worker->wake.notify_one();
        }
        // Running calls end first: their workers finish them and leave the
        // waiting ones in their lanes.
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
        LaneMap left;
        {
            std::lock_guard<std::mutex> hold(gl.lock);
            left.swap(gl.lanes);
            gl.pending = 0;
            gl.idle.clear();
            gl.workers.clear();
            gl.spare.clear();
        }
        for (auto& entry : left)
            for (Call& call : entry.second.calls)
                call.job(call.context, true);
    } catch (...) {
        // Only the lock can throw here.
        logError("Call workers: ", "Lock failed");
    }
}

CallSubmit callWorkersSubmit(const char* key, size_t keyLength, CallJob job, void* context) noexcept
{
    if (!job)
        return CallSubmit::kFull;
    try {
        std::string name(key ? key : "", key ? std::min(keyLength, kCallKeyCap) : 0);
        std::lock_guard<std::mutex> hold(gl.lock);
        if (!gl.running)
            return CallSubmit::kStopped;
        if (gl.pending >= kCallQueueCap)
            return CallSubmit::kFull;
        auto found = gl.lanes.find(name);
        if (found != gl.lanes.end()) {
            if (found->second.calls.size() >= kCallLaneCap)
                return CallSubmit::kFull;
            found->second.calls.push_back({job, context});
            ++gl.pending;
            return CallSubmit::kQueued;
        }
        LaneMap::iterator made = gl.lanes.end();
        try {
            if (!gl.spare.empty()) {
                LaneMap::node_type node = std::move(gl.spare.back());
                gl.spare.pop_back();
                node.key() = name;
                node.mapped().key = name;
                made = gl.lanes.insert(std::move(node)).position;
            } else {
                made = gl.lanes.emplace(name, Lane{}).first;
                made->second.key = name;
            }
            made->second.calls.push_back({job, context});
            gl.ready.push_back(&made->second);
        } catch (...) {
            // A lane left behind empty would never be run.
            if (made != gl.lanes.end())
                gl.lanes.erase(made);
            throw;
        }
        ++gl.pending;
        wakeIdleLocked(1);
        return CallSubmit::kQueued;
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return CallSubmit::kFull;
    }
}

bool callWorkersBeginInline() noexcept
{
    try {
        std::lock_guard<std::mutex> hold(gl.lock);
        if (!gl.running || gl.pending > 0)
            return false;
        ++gl.inlineCalls;
        return true;
    } catch (...) {
        return false;
    }
}

void callWorkersEndInline() noexcept
{
    try {
        std::lock_guard<std::mutex> hold(gl.lock);
        if (gl.inlineCalls > 0 && --gl.inlineCalls == 0)
            wakeIdleLocked(gl.ready.size());
    } catch (...) {
        logError("Call workers: ", "Lock failed");
    }
}

size_t callWorkersPending() noexcept
{
    try {
        std::lock_guard<std::mutex> hold(gl.lock);
        return gl.pending;
    } catch (...) {
        return 0;
    }
}
