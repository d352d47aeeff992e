// The threads of a run and their end. A worker that the end of a run finds
// blocked in a read (a device that never answers) can't be stopped: after a
// grace period all are left to the end of the process, with everything they
// touch (stop_workers). Threads that never wait on the system are waited for
// to their end instead (join_workers).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace engine {

struct worker_pool {
    std::mutex lock;
    std::condition_variable finished;
    unsigned running = 0;  // threads not yet through their work
    std::unique_ptr<std::thread[]> threads;
    unsigned started = 0;
};

// Starts up to wanted threads, for index 1 on: prepare(context, index) gives
// the thread's reader (null: no more are started), and the thread runs
// work(context, reader, index). Gives the number started; a thread that
// can't be started leaves the work to the rest. Interrupts reach the
// calling thread alone.
unsigned start_workers(worker_pool& pool, unsigned wanted, void* (*prepare)(void*, unsigned),
                       void (*work)(void*, void*, unsigned), void* context);

// Ends the pool's threads once wake(context) has told their work to end:
// gives true once all are joined. False when one is still running after the
// grace period: then all are left running, and the caller must keep what
// they touch, the pool included, until the process ends
// (workers_left_running, in pipeline.h, tells the program so).
bool stop_workers(worker_pool& pool, void (*wake)(void*), void* context);

// Ends the pool's threads once wake(context) has told their work to end,
// joining each however long it takes: for work that never waits on the
// system, so that none outlives what it touches.
void join_workers(worker_pool& pool, void (*wake)(void*), void* context);

}  // namespace engine
