// A thread body with a run flag, on std::thread. The body (Thread()) loops while getRun() is set; stop()
// clears the flag and waits for the body to return.
//
// Thread safety: the run flag and the running state are guarded by m_run_mutex (a leaf lock); the
// std::thread object by m_thread_mutex, taken by start() and wait() only. Never held while Thread() runs.
#pragma once

#include <mutex>
#include <thread>

class SimpleThread {
public:
    SimpleThread() = default;
    // The thread must have been stopped (a running body is waited for).
    virtual ~SimpleThread();
    SimpleThread(const SimpleThread &) = delete;
    SimpleThread &operator=(const SimpleThread &) = delete;

    // Starts the body on a new thread unless it is running; a finished earlier run is joined first.
    void start();
    // True from start() until the body has returned.
    bool isRunning();
    // Waits until the body has returned (at once when it is not running).
    void wait();
    // Clears the run flag and waits.
    void stop();

    bool getRun();
    void setRun(bool run);

protected:
    // The body. Loops while getRun() is set.
    virtual void Thread() = 0;

private:
    void body();

    std::mutex m_run_mutex; // guards m_run, m_running
    bool m_run = false;
    bool m_running = false;
    std::mutex m_thread_mutex; // guards m_thread
    std::thread m_thread;
};
