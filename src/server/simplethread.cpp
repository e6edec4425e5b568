/*
 * Runs one virtual body at a time on a std::thread and lets other threads ask it to end. start()
 * does not touch the run flag, so callers set it with setRun(true) first.
 */
#include "server/simplethread.h"

SimpleThread::~SimpleThread() {
    wait();
}

void SimpleThread::start() {
    std::lock_guard<std::mutex> thread_lock(m_thread_mutex);
    {
        std::lock_guard<std::mutex> lock(m_run_mutex);
        if (m_running)
            return;
        m_running = true;
    }
    // A finished body leaves its std::thread joinable, and assigning over a joinable one would
    // call std::terminate.
    if (m_thread.joinable())
        m_thread.join();
    m_thread = std::thread(&SimpleThread::body, this);
}

bool SimpleThread::isRunning() {
    std::lock_guard<std::mutex> lock(m_run_mutex);
    return m_running;
}

void SimpleThread::wait() {
    std::lock_guard<std::mutex> thread_lock(m_thread_mutex);
    if (m_thread.joinable())
        m_thread.join();
}

void SimpleThread::stop() {
    setRun(false);
    wait();
}

bool SimpleThread::getRun() {
    std::lock_guard<std::mutex> lock(m_run_mutex);
    return m_run;
}

void SimpleThread::setRun(bool run) {
    std::lock_guard<std::mutex> lock(m_run_mutex);
    m_run = run;
}

void SimpleThread::body() {
    Thread();
    std::lock_guard<std::mutex> lock(m_run_mutex);
    m_running = false;
}
