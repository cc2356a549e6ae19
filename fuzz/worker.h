// One helper thread for the whole life of a fuzzer process, handed one job
// at a time (a scripted relay for one input). A new thread per input would
// be simpler, but AddressSanitizer keeps some 190 bytes of bookkeeping for
// every thread ever created and never gives them back: at a few thousand
// inputs a second that alone grows the process by hundreds of megabytes in
// ten minutes.
#ifndef LARKPOST_FUZZ_WORKER_H
#define LARKPOST_FUZZ_WORKER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Worker {
public:
    // Runs job on the worker thread; the previous job must have been joined.
    void start(std::function<void()> job)
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!running_) {
            running_ = true;
            std::thread([this] { loop(); }).detach();  // lives as long as the process
        }
        job_ = std::move(job);
        busy_ = true;
        cv_.notify_all();
    }

    // Waits until the job has returned.
    void join()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return !busy_; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return busy_ && job_; });
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            job = nullptr;  // what the job captured is freed within its input
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool busy_ = false;
    bool running_ = false;
};

#endif
