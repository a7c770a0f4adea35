// A second thread for one side of a benchmark, made for that side's rounds only, so that a thread
// that spins does not take a core from the other side's rounds.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

namespace bench {

// Runs loop(stop) on a thread of its own until destroyed, when it sets stop and waits for the
// thread. Made once the thread runs, so that a round does not start against a thread still being
// created. The flags the thread reads on every pass sit on the heap with a cache line of padding
// on each side: on the measuring thread's stack they would share a line with its own pushes, and
// every look of the loop would take that line away from the measuring thread.
class LoopThread {
  public:
    template <typename Loop>
    explicit LoopThread(Loop loop)
        : flags_(new Flags), thread_([flags = flags_.get(), loop] {
              flags->running = true;
              loop(flags->stop);
          }) {
        while (!flags_->running) {
            YieldProcessor();
        }
    }
    ~LoopThread() {
        flags_->stop = true;
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

  private:
    struct Flags {
        char before[64];
        std::atomic<bool> running{false};
        std::atomic<bool> stop{false};
        char after[64];
    };
    std::unique_ptr<Flags> flags_;
    std::thread thread_;
};

}  // namespace bench
