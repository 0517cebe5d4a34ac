// One background thread that runs the newest job it was given.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

// Runs posted jobs one at a time, in the order posted, except that a job still waiting when a
// newer one arrives is dropped for it: a caller that only cares about its latest request
// (the picture last registered, the threshold the slider shows now) never queues stale work.
// Jobs must not throw. The destructor lets the running job finish, drops a waiting one and
// joins, so whatever a job touches need only outlive this object.
class LatestJobThread {
public:
    LatestJobThread();
    ~LatestJobThread();
    LatestJobThread(const LatestJobThread&) = delete;
    LatestJobThread& operator=(const LatestJobThread&) = delete;

    // Any thread.
    void post(std::function<void()> job);

private:
    void run();

    std::mutex _mutex;  // guards _waiting and _stopping
    std::condition_variable _wake;
    std::function<void()> _waiting;
    bool _stopping = false;
    std::thread _thread;  // last: starts once the members above exist
};

}  // namespace velmora
