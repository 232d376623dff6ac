// The emulated device's streams: queues of work, each run in order by its
// own worker thread (or by a calling thread that would otherwise wait for
// it, in its place in the order), the legacy default stream's order against
// them, and the events recorded on them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

// A queue of work run in order by its own worker thread; guarded by
// Streams::mutex_.
struct Stream {
  std::deque<std::function<void()>> queue;
  uint64_t enqueued = 0, completed = 0;
  bool blocking = true;  // ordered against the null stream
  bool destroyed = false;
  bool worker = false;       // its worker thread has started
  bool worker_runs = false;  // its worker runs its current work
  bool caller_runs = false;  // a calling thread runs its current work
  // Its worker waits here for work (or its end), so that the completions
  // others wait for (Streams::changed_) do not wake it.
  std::condition_variable ready;
};

// The calling thread's per-thread default stream, started on its first use
// and ended (as cudaStreamDestroy ends a stream) when the thread ends.
struct PerThreadStream {
  std::shared_ptr<Stream> stream;
  ~PerThreadStream();
};
thread_local PerThreadStream tl_per_thread;

class Streams {
 public:
  Streams() : null_(std::make_shared<Stream>()) {}

  cudaError_t create(bool blocking, cudaStream_t *handle) {
    auto s = std::make_shared<Stream>();
    s->blocking = blocking;
    std::lock_guard<std::mutex> lock(mutex_);
    start_worker(s);
    *handle = reinterpret_cast<cudaStream_t>(s.get());
    streams_.emplace(*handle, std::move(s));
    return cudaSuccess;
  }

  cudaError_t destroy(cudaStream_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handle ? streams_.find(handle) : streams_.end();
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    retire(it->second);
    streams_.erase(it);
    return cudaSuccess;
  }

  // end_per_thread ends a thread's per-thread default stream, as destroy
  // does a created one.
  void end_per_thread(const std::shared_ptr<Stream> &s) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(per_thread_.begin(), per_thread_.end(), s);
    if (it == per_thread_.end()) return;  // cudaDeviceReset forgot it
    retire(s);
    per_thread_.erase(it);
  }

  // destroy_all destroys every created stream, per-thread default stream
  // and event (cudaDeviceReset), once all their work has run.
  void destroy_all() {
    synchronize_all();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : streams_) end(*entry.second);
    for (auto &s : per_thread_) end(*s);
    streams_.clear();
    per_thread_.clear();
    events_.clear();
  }

  cudaError_t enqueue(cudaStream_t handle, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    push(s, std::move(work));
    return cudaSuccess;
  }

  // run_in_order runs |work| in |handle|'s order and returns once it has
  // run. When nothing it must wait for is left, the calling thread runs it
  // itself, in its place in the stream's order; otherwise it is queued and
  // the caller waits (wait_helping).
  cudaError_t run_in_order(cudaStream_t handle, const std::function<void()> &work) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    if (idle(s) && clear_before(s)) {
      ++s->enqueued, ++pending_;
      s->caller_runs = true;
      lock.unlock();
      run_guarded(work);
      lock.lock();
      s->caller_runs = false;
      complete(s);
      return cudaSuccess;
    }
    push(s, work);
    wait_helping(Marks{{s, s->enqueued}}, lock);
    return cudaSuccess;
  }

  cudaError_t synchronize(cudaStream_t handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    if (pending_ == 0) return cudaSuccess;
    // The null stream is ordered after every blocking stream, so waiting for
    // it means waiting for them too.
    Marks targets = s == null_ ? ordered_before(s) : Marks{};
    targets.emplace_back(s, s->enqueued);
    wait_helping(targets, lock);
    return cudaSuccess;
  }

  void synchronize_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_ == 0) return;
    Marks targets = everything();
    wait_helping(targets, lock);
  }

  // after_queued_work calls |f| once all the work queued so far on every
  // stream has run: at once if none is left, otherwise from the thread
  // that completes the last of it.
  void after_queued_work(std::function<void()> f) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_ != 0) {
      deferred_.emplace_back(everything(), std::move(f));
      return;
    }
    lock.unlock();
    f();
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
    // The marker is queued like any work, so it runs after what was queued
    // before it (and, on the null stream, after the blocking streams' work).
    push(s, [this, e, number = e->records + 1] {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (number > e->reached) e->reached = number, e->time = now;
    });
    ++e->records;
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
  // it, starting the stream's worker on its first work; throws (nothing
  // queued) when the worker cannot be started. Requires the lock.
  void push(const std::shared_ptr<Stream> &s, std::function<void()> work) {
    if (!s->worker) start_worker(s);
    Marks after = ordered_before(s);
    if (after.empty()) {
      s->queue.push_back(std::move(work));
    } else {
      s->queue.push_back([this, after = std::move(after), work = std::move(work)] {
        wait_for(after);
        work();
      });
    }
    ++s->enqueued, ++pending_;
    s->ready.notify_one();
  }

  // Counts the work of |s| that ran last as completed, and calls what waited
  // for all the work queued before it. Requires the lock.
  void complete(const std::shared_ptr<Stream> &s) {
    ++s->completed, --pending_;
    changed_.notify_all();
    if (!s->queue.empty()) s->ready.notify_one();  // a caller ran the last
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (!reached(it->first)) {
        ++it;
        continue;
      }
      it->second();
      it = deferred_.erase(it);
    }
  }

  // Ends |s| as cudaStreamDestroy does: its worker runs what is queued, then
  // ends, and until then the work stays in the null stream's order and in
  // what synchronize_all waits for. Requires the lock.
  void retire(const std::shared_ptr<Stream> &s) {
    end(*s);
    if (s->completed < s->enqueued) retired_.push_back(s);
  }

  // Tells |s|'s worker to end once its queue is empty. Requires the lock.
  static void end(Stream &s) {
    s.destroyed = true;
    s.ready.notify_one();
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
    for (const auto &s : per_thread_) f(s);
    for (const auto &s : retired_) f(s);
  }

  // The stream of |handle| (the null stream for nullptr and
  // cudaStreamLegacy; the calling thread's own default stream for
  // cudaStreamPerThread, started on first use), or nullptr. Requires the
  // lock.
  std::shared_ptr<Stream> find(cudaStream_t handle) {
    if (handle == nullptr || handle == cudaStreamLegacy) return null_;
    if (handle == cudaStreamPerThread) {
      auto &own = tl_per_thread.stream;
      if (!own || own->destroyed) {
        auto s = std::make_shared<Stream>();
        per_thread_.push_back(s);
        own = std::move(s);
      }
      return own;
    }
    auto it = streams_.find(handle);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The ordering rule of the legacy default stream: the work queued so far
  // that new work on |s| must wait for. Work on the null stream waits for
  // every other blocking stream; work on a blocking stream waits for the
  // null stream; a non-blocking stream waits for neither. Only work not yet
  // completed is listed. Requires the lock.
  Marks ordered_before(const std::shared_ptr<Stream> &s) {
    Marks marks;
    if (s == null_) {
      for_each_other([&](const std::shared_ptr<Stream> &other) {
        if (other->blocking && other->completed < other->enqueued)
          marks.emplace_back(other, other->enqueued);
      });
    } else if (s->blocking && null_->completed < null_->enqueued) {
      marks.emplace_back(null_, null_->enqueued);
    }
    return marks;
  }

  // idle: nothing of |s| is queued or running. clear_before: nothing that
  // the null stream's rule orders before new work on |s| is left. Require
  // the lock.
  static bool idle(const std::shared_ptr<Stream> &s) {
    return s->completed == s->enqueued;
  }
  bool clear_before(const std::shared_ptr<Stream> &s) {
    if (pending_ == 0) return true;
    bool clear = true;
    if (s == null_) {
      for_each_other([&](const std::shared_ptr<Stream> &other) {
        if (other->blocking && !idle(other)) clear = false;
      });
    } else if (s->blocking) {
      clear = idle(null_);
    }
    return clear;
  }

  // Whether every stream of |marks| has completed the work up to its mark.
  // Requires the lock.
  static bool reached(const Marks &marks) {
    for (const auto &m : marks)
      if (m.first->completed < m.second) return false;
    return true;
  }

  // wait_helping waits until |targets| are reached. Meanwhile the calling
  // thread runs the next work of a stream it waits for when that stream's
  // worker has not taken it yet (in its place in the stream's order), so
  // that a wait right after a launch needs no hand-off. Requires the lock.
  void wait_helping(const Marks &targets, std::unique_lock<std::mutex> &lock) {
    while (!reached(targets)) {
      auto it = std::find_if(targets.begin(), targets.end(), [](const auto &m) {
        const Stream &t = *m.first;
        return t.completed < m.second && !t.queue.empty() && !t.worker_runs && !t.caller_runs;
      });
      if (it == targets.end()) {
        changed_.wait(lock);
        continue;
      }
      const std::shared_ptr<Stream> s = it->first;
      auto item = std::move(s->queue.front());
      s->queue.pop_front();
      s->caller_runs = true;
      lock.unlock();
      run_guarded(item);
      item = nullptr;
      lock.lock();
      s->caller_runs = false;
      complete(s);
    }
  }

  // Waits, from a stream's worker, until |marks| are reached.
  void wait_for(const Marks &marks) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reached(marks); });
  }

  // Runs one piece of a stream's work. Nothing may leave a device thread: an
  // exception from it (a callback's, say) fails the device as a fault on a
  // GPU would.
  static void run_guarded(const std::function<void()> &work) {
    try {
      work();
    } catch (...) {
      fail_device(cudaErrorLaunchFailure);
    }
  }

  // Starts the worker of |s|; throws std::system_error when no thread can be
  // started. Requires the lock.
  void start_worker(const std::shared_ptr<Stream> &s) {
    std::thread([this, s] { work(s); }).detach();
    s->worker = true;
  }

  void work(const std::shared_ptr<Stream> &s) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      s->ready.wait(lock, [&] {
        return (!s->queue.empty() && !s->caller_runs) || (s->destroyed && s->queue.empty());
      });
      if (s->queue.empty()) return;
      auto item = std::move(s->queue.front());
      s->queue.pop_front();
      s->worker_runs = true;
      lock.unlock();
      run_guarded(item);
      item = nullptr;  // what it holds goes before the work counts as done
      lock.lock();
      s->worker_runs = false;
      complete(s);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // some stream's work has completed
  const std::shared_ptr<Stream> null_;
  uint64_t pending_ = 0;  // work queued on any stream and not completed; guarded by mutex_
  std::unordered_map<cudaStream_t, std::shared_ptr<Stream>> streams_;  // guarded by mutex_
  std::unordered_map<cudaEvent_t, std::shared_ptr<Event>> events_;     // guarded by mutex_
  // The per-thread default streams of the running threads; guarded by mutex_.
  std::vector<std::shared_ptr<Stream>> per_thread_;
  // Destroyed streams with work still to run; guarded by mutex_.
  std::vector<std::shared_ptr<Stream>> retired_;
  // What waits for all the work queued before it (after_queued_work);
  // guarded by mutex_.
  std::vector<std::pair<Marks, std::function<void()>>> deferred_;
};

// The streams live for the whole process: their worker threads may still be
// parked when static destructors run, so they are never destroyed.
Streams &streams() {
  static Streams *s = new Streams;
  return *s;
}

PerThreadStream::~PerThreadStream() {
  // In the child of a fork the device's lock may be held by a thread that
  // did not cross the fork.
  if (stream && !forked_child()) no_throw([this] {
    streams().end_per_thread(stream);
    return cudaSuccess;
  });
}

}  // namespace

cudaError_t create_stream(bool blocking, cudaStream_t *stream) {
  return no_throw([&] { return streams().create(blocking, stream); });
}

cudaError_t destroy_stream(cudaStream_t stream) {
  return no_throw([&] { return streams().destroy(stream); });
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
  return no_throw([&] { return streams().enqueue(stream, std::move(work)); });
}

cudaError_t run_in_order(cudaStream_t stream, const std::function<void()> &work) {
  return no_throw([&] { return streams().run_in_order(stream, work); });
}

cudaError_t synchronize(cudaStream_t stream) {
  return no_throw([&] { return streams().synchronize(stream); });
}

cudaError_t synchronize_all() {
  return no_throw([] {
    streams().synchronize_all();
    return cudaSuccess;
  });
}

cudaError_t after_queued_work(std::function<void()> f) {
  return no_throw([&] {
    streams().after_queued_work(std::move(f));
    return cudaSuccess;
  });
}

cudaError_t destroy_all_streams() {
  return no_throw([] {
    streams().destroy_all();
    return cudaSuccess;
  });
}

cudaError_t query(cudaStream_t stream) {
  return no_throw([&] { return streams().query(stream); });
}

cudaError_t create_event(bool timing, cudaEvent_t *event) {
  return no_throw([&] {
    *event = streams().create_event(timing);
    return cudaSuccess;
  });
}

cudaError_t destroy_event(cudaEvent_t event) {
  return no_throw([&] { return streams().destroy_event(event); });
}

cudaError_t record_event(cudaEvent_t event, cudaStream_t stream) {
  return no_throw([&] { return streams().record(event, stream); });
}

cudaError_t query_event(cudaEvent_t event) {
  return no_throw([&] { return streams().query_event(event); });
}

cudaError_t synchronize_event(cudaEvent_t event) {
  return no_throw([&] { return streams().synchronize_event(event); });
}

cudaError_t elapsed_ms(float *ms, cudaEvent_t start, cudaEvent_t end) {
  return no_throw([&] { return streams().elapsed_ms(ms, start, end); });
}

cudaError_t wait_event(cudaStream_t stream, cudaEvent_t event) {
  return no_throw([&] { return streams().wait_event(stream, event); });
}

}  // namespace detail
}  // namespace ornith_emu
