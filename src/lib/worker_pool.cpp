#include "worker_pool.h"

namespace vantory {

WorkerPool::WorkerPool(unsigned threads) : queue_(std::make_shared<Queue>()) {
  for (unsigned i = 0; i < threads; ++i) {
    // Each thread holds the queue, so a thread still busy when the pool goes away stays valid.
    std::thread([q = queue_] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(q->mutex);
          q->ready.wait(lock, [&] { return q->stopping || !q->tasks.empty(); });
          if (q->stopping) return;
          task = std::move(q->tasks.front());
          q->tasks.pop_front();
        }
        try {
          task();
        } catch (...) {
          // A task reports its failures through its Reply; nothing may escape a worker thread.
        }
      }
    }).detach();
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->ready.notify_all();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

}  // namespace vantory
