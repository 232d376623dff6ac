// The emulated device's streams: queues of work, each run in order by its
// own worker thread, and the legacy default stream's order against them.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

class Streams {
 public:
  Streams() : null_(start()) {}

  cudaStream_t create() {
    auto s = start();
    std::lock_guard<std::mutex> lock(mutex_);
    auto handle = reinterpret_cast<cudaStream_t>(s.get());
    streams_.emplace(handle, std::move(s));
    return handle;
  }

  cudaError_t destroy(cudaStream_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handle ? streams_.find(handle) : streams_.end();
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    it->second->destroyed = true;  // its worker drains the queue, then ends
    streams_.erase(it);
    changed_.notify_all();
    return cudaSuccess;
  }

  cudaError_t enqueue(cudaStream_t handle, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    s->queue.push_back([this, after = ordered_before(s), work = std::move(work)] {
      wait_for(after);
      work();
    });
    ++s->enqueued;
    changed_.notify_all();
    return cudaSuccess;
  }

  cudaError_t synchronize(cudaStream_t handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    // The null stream is ordered after every stream, so waiting for it means
    // waiting for them too.
    Marks targets = s == null_ ? ordered_before(s) : Marks{};
    targets.emplace_back(s, s->enqueued);
    changed_.wait(lock, [&] { return reached(targets); });
    return cudaSuccess;
  }

 private:
  // A queue of work run in order by its own worker thread; all of it is
  // guarded by mutex_.
  struct Stream {
    std::deque<std::function<void()>> queue;
    uint64_t enqueued = 0, completed = 0;
    bool destroyed = false;
  };
  // Points in streams' work: a stream and a count of its queued work.
  using Marks = std::vector<std::pair<std::shared_ptr<Stream>, uint64_t>>;

  // The stream of |handle| (the null stream for nullptr), or nullptr.
  // Requires the lock.
  std::shared_ptr<Stream> find(cudaStream_t handle) const {
    if (handle == nullptr) return null_;
    auto it = streams_.find(handle);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The ordering rule of the legacy default stream: the work queued so far
  // that new work on |s| must wait for. Work on the null stream waits for
  // every other stream; work on another stream waits for the null stream.
  // Requires the lock.
  Marks ordered_before(const std::shared_ptr<Stream> &s) const {
    Marks marks;
    if (s == null_) {
      for (const auto &entry : streams_)
        marks.emplace_back(entry.second, entry.second->enqueued);
    } else {
      marks.emplace_back(null_, null_->enqueued);
    }
    return marks;
  }

  // Whether every stream of |marks| has completed the work up to its mark.
  // Requires the lock.
  static bool reached(const Marks &marks) {
    for (const auto &m : marks)
      if (m.first->completed < m.second) return false;
    return true;
  }

  // Waits, from a stream's worker, until |marks| are reached.
  void wait_for(const Marks &marks) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reached(marks); });
  }

  // Starts the worker of a new stream.
  std::shared_ptr<Stream> start() {
    auto s = std::make_shared<Stream>();
    std::thread([this, s] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return !s->queue.empty() || s->destroyed; });
        if (s->queue.empty()) return;
        auto work = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        work();
        lock.lock();
        ++s->completed;
        changed_.notify_all();
      }
    }).detach();
    return s;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::shared_ptr<Stream> null_;
  std::map<cudaStream_t, std::shared_ptr<Stream>> streams_;  // guarded by mutex_
};

// The streams live for the whole process: their worker threads may still be
// parked when static destructors run, so they are never destroyed.
Streams &streams() {
  static Streams *s = new Streams;
  return *s;
}

}  // namespace

cudaStream_t create_stream() { return streams().create(); }

cudaError_t destroy_stream(cudaStream_t stream) {
  return streams().destroy(stream);
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
  return streams().enqueue(stream, std::move(work));
}

cudaError_t synchronize(cudaStream_t stream) {
  return streams().synchronize(stream);
}

}  // namespace detail
}  // namespace ornith_emu
