// The emulated device's streams: queues of work, each run in order by its
// own worker thread, the legacy default stream's order against them, and
// the events recorded on them.
#include <algorithm>
#include <chrono>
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
  Streams() : null_(start(true)) {}

  cudaStream_t create(bool blocking) {
    auto s = start(blocking);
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
    // Until it has, the work stays in the order of the null stream and of
    // every synchronisation that would have waited for the stream.
    if (it->second->completed < it->second->enqueued)
      retired_.push_back(it->second);
    streams_.erase(it);
    changed_.notify_all();
    return cudaSuccess;
  }

  // destroy_all destroys every created stream and event (cudaDeviceReset),
  // once all their work has run.
  void destroy_all() {
    synchronize_all();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : streams_) entry.second->destroyed = true;
    streams_.clear();
    events_.clear();
    changed_.notify_all();
  }

  cudaError_t enqueue(cudaStream_t handle, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    push(s, std::move(work));
    return cudaSuccess;
  }

  cudaError_t synchronize(cudaStream_t handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    // The null stream is ordered after every blocking stream, so waiting for
    // it means waiting for them too.
    Marks targets = s == null_ ? ordered_before(s) : Marks{};
    targets.emplace_back(s, s->enqueued);
    changed_.wait(lock, [&] { return reached(targets); });
    return cudaSuccess;
  }

  void synchronize_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    Marks targets = everything();
    changed_.wait(lock, [&] { return reached(targets); });
  }

  cudaError_t query(cudaStream_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    return s->completed == s->enqueued ? cudaSuccess : cudaErrorNotReady;
  }

  cudaEvent_t create_event(bool timing) {
    auto e = std::make_shared<Event>();
    e->timing = timing;
    std::lock_guard<std::mutex> lock(mutex_);
    auto handle = reinterpret_cast<cudaEvent_t>(e.get());
    events_.emplace(handle, std::move(e));
    return handle;
  }

  cudaError_t destroy_event(cudaEvent_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A record still queued keeps its event alive until it has run.
    return events_.erase(handle) ? cudaSuccess : cudaErrorInvalidResourceHandle;
  }

  cudaError_t record(cudaEvent_t handle, cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto e = find_event(handle);
    const auto s = find(stream);
    if (!e || !s) return cudaErrorInvalidResourceHandle;
    const uint64_t number = ++e->records;
    // The marker is queued like any work, so it runs after what was queued
    // before it (and, on the null stream, after the blocking streams' work).
    push(s, [this, e, number] {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (number > e->reached) e->reached = number, e->time = now;
    });
    // The point other streams wait for: up to and with the marker.
    e->mark = Marks{{s, s->enqueued}};
    return cudaSuccess;
  }

  cudaError_t query_event(cudaEvent_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto e = find_event(handle);
    if (!e) return cudaErrorInvalidResourceHandle;
    return e->reached == e->records ? cudaSuccess : cudaErrorNotReady;
  }

  cudaError_t synchronize_event(cudaEvent_t handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto e = find_event(handle);
    if (!e) return cudaErrorInvalidResourceHandle;
    const uint64_t number = e->records;
    changed_.wait(lock, [&] { return e->reached >= number; });
    return cudaSuccess;
  }

  cudaError_t elapsed_ms(float *ms, cudaEvent_t start, cudaEvent_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto a = find_event(start), b = find_event(end);
    if (!a || !b) return cudaErrorInvalidResourceHandle;
    if (a->records == 0 || b->records == 0) return cudaErrorInvalidResourceHandle;
    if (!a->timing || !b->timing) return cudaErrorInvalidResourceHandle;
    if (a->reached != a->records || b->reached != b->records)
      return cudaErrorNotReady;
    if (ms == nullptr) return cudaErrorInvalidValue;
    *ms = std::chrono::duration<float, std::milli>(b->time - a->time).count();
    return cudaSuccess;
  }

  cudaError_t wait_event(cudaStream_t stream, cudaEvent_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto e = find_event(handle);
    const auto s = find(stream);
    if (!e || !s) return cudaErrorInvalidResourceHandle;
    // Empty if the event was never recorded: nothing to wait for.
    push(s, [this, mark = e->mark] { wait_for(mark); });
    return cudaSuccess;
  }

 private:
  // A queue of work run in order by its own worker thread; all of it is
  // guarded by mutex_.
  struct Stream {
    std::deque<std::function<void()>> queue;
    uint64_t enqueued = 0, completed = 0;
    bool blocking = true;  // ordered against the null stream
    bool destroyed = false;
  };
  // Points in streams' work: a stream and a count of its queued work.
  using Marks = std::vector<std::pair<std::shared_ptr<Stream>, uint64_t>>;
  // An event: its records are numbered; |reached| is the last that has run
  // and |time| when it ran; |mark| is where its last record was queued.
  // Guarded by mutex_.
  struct Event {
    bool timing = true;
    uint64_t records = 0, reached = 0;
    std::chrono::steady_clock::time_point time;
    Marks mark;
  };

  // Queues |work| on |s| behind what the null stream's rule orders before
  // it. Requires the lock.
  void push(const std::shared_ptr<Stream> &s, std::function<void()> work) {
    s->queue.push_back([this, after = ordered_before(s), work = std::move(work)] {
      wait_for(after);
      work();
    });
    ++s->enqueued;
    changed_.notify_all();
  }

  // Requires the lock.
  std::shared_ptr<Event> find_event(cudaEvent_t handle) const {
    auto it = events_.find(handle);
    return it == events_.end() ? nullptr : it->second;
  }

  // Everything queued so far on every stream. Requires the lock.
  Marks everything() {
    Marks marks{{null_, null_->enqueued}};
    for_each_other([&](const std::shared_ptr<Stream> &s) {
      marks.emplace_back(s, s->enqueued);
    });
    return marks;
  }

  // Calls |f| for every stream but the null stream: the created ones, the
  // per-thread default streams and the destroyed ones whose work has not all
  // run (which it forgets once it has). Requires the lock.
  template <class F>
  void for_each_other(F f) {
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [](const std::shared_ptr<Stream> &s) {
                                    return s->completed == s->enqueued;
                                  }),
                   retired_.end());
    for (const auto &entry : streams_) f(entry.second);
    for (const auto &entry : per_thread_) f(entry.second);
    for (const auto &s : retired_) f(s);
  }

  // The stream of |handle| (the null stream for nullptr and
  // cudaStreamLegacy; the calling thread's own default stream for
  // cudaStreamPerThread, started on first use), or nullptr. Requires the
  // lock.
  std::shared_ptr<Stream> find(cudaStream_t handle) {
    if (handle == nullptr || handle == cudaStreamLegacy) return null_;
    if (handle == cudaStreamPerThread) {
      auto &own = per_thread_[std::this_thread::get_id()];
      if (!own) own = start(true);
      return own;
    }
    auto it = streams_.find(handle);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The ordering rule of the legacy default stream: the work queued so far
  // that new work on |s| must wait for. Work on the null stream waits for
  // every other blocking stream; work on a blocking stream waits for the
  // null stream; a non-blocking stream waits for neither. Requires the lock.
  Marks ordered_before(const std::shared_ptr<Stream> &s) {
    Marks marks;
    if (s == null_) {
      for_each_other([&](const std::shared_ptr<Stream> &other) {
        if (other->blocking) marks.emplace_back(other, other->enqueued);
      });
    } else if (s->blocking) {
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
  std::shared_ptr<Stream> start(bool blocking) {
    auto s = std::make_shared<Stream>();
    s->blocking = blocking;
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
  std::map<cudaEvent_t, std::shared_ptr<Event>> events_;     // guarded by mutex_
  // The per-thread default streams, by thread; guarded by mutex_.
  std::map<std::thread::id, std::shared_ptr<Stream>> per_thread_;
  // Destroyed streams with work still to run; guarded by mutex_.
  std::vector<std::shared_ptr<Stream>> retired_;
};

// The streams live for the whole process: their worker threads may still be
// parked when static destructors run, so they are never destroyed.
Streams &streams() {
  static Streams *s = new Streams;
  return *s;
}

}  // namespace

cudaStream_t create_stream(bool blocking) {
  return streams().create(blocking);
}

cudaError_t destroy_stream(cudaStream_t stream) {
  return streams().destroy(stream);
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
  return streams().enqueue(stream, std::move(work));
}

cudaError_t synchronize(cudaStream_t stream) {
  return streams().synchronize(stream);
}

void synchronize_all() { streams().synchronize_all(); }

void destroy_all_streams() { streams().destroy_all(); }

cudaError_t query(cudaStream_t stream) { return streams().query(stream); }

cudaEvent_t create_event(bool timing) { return streams().create_event(timing); }

cudaError_t destroy_event(cudaEvent_t event) {
  return streams().destroy_event(event);
}

cudaError_t record_event(cudaEvent_t event, cudaStream_t stream) {
  return streams().record(event, stream);
}

cudaError_t query_event(cudaEvent_t event) {
  return streams().query_event(event);
}

cudaError_t synchronize_event(cudaEvent_t event) {
  return streams().synchronize_event(event);
}

cudaError_t elapsed_ms(float *ms, cudaEvent_t start, cudaEvent_t end) {
  return streams().elapsed_ms(ms, start, end);
}

cudaError_t wait_event(cudaStream_t stream, cudaEvent_t event) {
  return streams().wait_event(stream, event);
}

}  // namespace detail
}  // namespace ornith_emu
