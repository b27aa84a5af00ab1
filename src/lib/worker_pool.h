// A small fixed pool of worker threads for commands that block (downloads, file work).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantory {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 4);
  // Lets the threads go without waiting for them: closing the window ends the program even
  // while a download is running (the caller then leaves with _Exit).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  std::shared_ptr<Queue> queue_;
};

}  // namespace vantory
