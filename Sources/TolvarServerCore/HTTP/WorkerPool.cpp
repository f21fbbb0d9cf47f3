#include "HTTP/WorkerPool.hpp"

#include "Model/ServerLog.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace tolvar {

WorkerPool::WorkerPool(std::string name, std::size_t maximumThreads, ThreadStarter starter)
    : name_(std::move(name)), maximum_(maximumThreads), starter_(std::move(starter)),
      awakeTarget_(availableCores()), maximumSpinning_(std::max<std::size_t>(1, awakeTarget_ / 2)) {
    if (!starter_) starter_ = [](std::function<void()> run) { return std::thread(std::move(run)); };
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watchWake_.notify_all();
    if (watch_.joinable()) watch_.join();
    for (auto& thread : threads_)
        thread.join();
}

void WorkerPool::setMaximum(std::size_t maximumThreads) {
    std::lock_guard lock(mutex_);
    maximum_ = maximumThreads;
}

void WorkerPool::setThreadStarter(ThreadStarter starter) {
    std::lock_guard lock(mutex_);
    starter_ = std::move(starter);
}

bool WorkerPool::submit(Job job, bool mayWaitLong, const std::string& peer) {
    std::unique_lock lock(mutex_);
    const auto owner = peers_.try_emplace(peer).first;
    const bool startsNow = enqueue(owner, {std::move(job), SteadyClock::now(), mayWaitLong});
    // A job of a peer at its share starts on the thread that ends one of that peer's jobs.
    if (!startsNow) return true;
    // A thread that is looking for work takes every queued job within microseconds: none must
    // be woken. A spinning thread never sleeps while jobs are queued.
    if (startable_ <= spinning_) return true;
    if (mayWaitLong || awake() < awakeTarget_) {
        switch (claimThread(lock)) {
        case Claim::claimed: return true;
        case Claim::atMaximum: break;
        case Claim::failed:
            // The job needed a thread of its own and got none; nothing else is sure to take it.
            unqueueLast(owner);
            logStartFailure(lock);
            return false;
        }
    }
    // Enough threads are awake: the job waits for one of them, watched.
    if (!watching_) {
        watching_ = true;
        if (!watch_.joinable()) {
            // Without a watch the job still goes to the awake threads, as they finish.
            if (!startThread(watch_, [this] { watch(); })) {
                watching_ = false;
                logStartFailure(lock);
            }
            return true;
        }
        lock.unlock();
        watchWake_.notify_one();
    }
    return true;
}

bool WorkerPool::submitIfSpinning(Job job, const std::string& peer) {
    std::lock_guard lock(mutex_);
    if (startable_ >= spinning_ || stopping_) return false;
    const auto found = peers_.find(peer);
    if (found != peers_.end() && found->second.running + found->second.jobs.size() >= peerShare())
        return false;
    enqueue(peers_.try_emplace(peer).first, {std::move(job), SteadyClock::now(), false});
    return true;
}

bool WorkerPool::enqueue(Peers::iterator peer, Queued job) {
    const auto before = startable(peer->second);
    peer->second.jobs.push_back(std::move(job));
    peerChanged(peer, before);
    return startable(peer->second) > before;
}

void WorkerPool::unqueueLast(Peers::iterator peer) {
    const auto before = startable(peer->second);
    peer->second.jobs.pop_back();
    peerChanged(peer, before);
}

std::pair<WorkerPool::Queued, WorkerPool::Peers::iterator> WorkerPool::takeNext() {
    for (;;) {
        const auto peer = turns_.front();
        turns_.pop_front();
        peer->second.inTurn = false;
        const auto before = startable(peer->second);
        if (before == 0) {
            // Left in turn after its jobs went: it is dropped here.
            peerChanged(peer, before);
            continue;
        }
        auto job = std::move(peer->second.jobs.front());
        peer->second.jobs.pop_front();
        ++peer->second.running;
        // Back at the end of the turns, if it has more to start.
        peerChanged(peer, before);
        return {std::move(job), peer};
    }
}

void WorkerPool::jobEnded(Peers::iterator peer) {
    const auto before = startable(peer->second);
    --peer->second.running;
    peerChanged(peer, before);
}

void WorkerPool::peerChanged(Peers::iterator peer, std::size_t before) {
    auto& state = peer->second;
    const auto now = startable(state);
    startable_ = startable_ + now - before;
    queued_.store(startable_, std::memory_order_release);
    if (state.inTurn) return;
    if (now > 0) {
        turns_.push_back(peer);
        state.inTurn = true;
    } else if (state.jobs.empty() && state.running == 0) {
        peers_.erase(peer);
    }
}

std::size_t WorkerPool::availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t cores = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::max<std::size_t>(cores, 2);
}

WorkerPool::Claim WorkerPool::claimThread(std::unique_lock<std::mutex>& lock) {
    // Each job claims a sleeping thread of its own: a thread woken for an earlier job of the same
    // round is no longer counted, so a burst of jobs never lands on one thread while others could
    // have run them.
    if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        lock.unlock();
        wake_.notify_one();
        return Claim::claimed;
    }
    if (threads_.size() < maximum_) {
        threads_.reserve(threads_.size() + 1); // a started thread is never dropped unjoined
        std::thread thread;
        if (!startThread(thread, [this] { run(); })) return Claim::failed;
        threads_.push_back(std::move(thread));
        lock.unlock();
        return Claim::claimed;
    }
    return Claim::atMaximum;
}

bool WorkerPool::startThread(std::thread& thread, std::function<void()> run) {
    try {
        thread = starter_(std::move(run));
        startsFailing_ = false;
        return true;
    } catch (const std::exception& failure) {
        if (!startsFailing_) startFailure_ = failure.what();
        startsFailing_ = true;
        return false;
    }
}

void WorkerPool::logStartFailure(std::unique_lock<std::mutex>& lock) {
    if (startFailure_.empty()) return;
    const auto reason = std::exchange(startFailure_, {});
    lock.unlock();
    ServerLog::log(ServerLog::Category::system,
                   "HTTP routing thread could not start (" + reason +
                       "); requests that need one are answered 503 until threads start again");
    lock.lock();
}

void WorkerPool::run() {
    ::pthread_setname_np(::pthread_self(), name_.substr(name_.size() > 15 ? name_.size() - 15 : 0).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (startable_ > 0) {
            auto [job, peer] = takeNext();
            // Counted from its start: one held back at its peer's share takes no thread meanwhile.
            if (job.mayWaitLong) ++longJobs_;
            lock.unlock();
            runGuarded(job.job);
            lock.lock();
            jobEnded(peer);
            if (job.mayWaitLong) --longJobs_;
            ++ended_;
            continue;
        }
        if (stopping_) return;
        if (spinning_ < maximumSpinning_) {
            // Under load the next job comes within microseconds: looking for it a little while
            // spares the submitter a wake-up and this thread the sleep.
            ++spinning_;
            lock.unlock();
            spinForJob();
            lock.lock();
            --spinning_;
            if (startable_ > 0 || stopping_) continue;
        }
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || wakeups_ > 0; });
        // The waker took this thread off the idle count; a thread the job was taken from by a
        // busy one just goes back to sleep.
        if (wakeups_ > 0)
            --wakeups_;
        else
            --idle_;
    }
}

// While jobs may queue: every kQueueWait, each job that may start and is queued for longer than the limit
// (kQueueWait when no job ended since the last look, else kLongQueueWait), beyond the threads already woken
// for the queue, gets a thread.
void WorkerPool::watch() {
    ::pthread_setname_np(::pthread_self(), "http.pool-watch");
    std::unique_lock lock(mutex_);
    std::uint64_t endedBefore = ended_;
    auto lastLook = SteadyClock::now();
    while (!stopping_) {
        if (!watching_) {
            watchWake_.wait(lock, [&] { return stopping_ || watching_; });
            endedBefore = ended_;
            lastLook = SteadyClock::now();
            continue;
        }
        watchWake_.wait_for(lock, kQueueWait);
        if (stopping_) return;
        // Nothing queued that may start, nothing to watch: the next job queued without a thread wakes
        // the watch.
        if (startable_ == 0) {
            watching_ = false;
            continue;
        }
        const auto now = SteadyClock::now();
        const bool heldUp = now - lastLook > 3 * kQueueWait;
        lastLook = now;
        const bool progressing = ended_ != endedBefore;
        endedBefore = ended_;
        // When the watch itself ran late, the whole process (or machine) was held up, not the
        // awake threads in slow handlers: no progress in that time proves nothing.
        if (heldUp && !progressing) continue;
        const auto limit = now - (progressing ? kLongQueueWait : kQueueWait);
        std::size_t stale = 0;
        for (const auto& peer : turns_) {
            const auto mayStart = startable(peer->second);
            std::size_t old = 0;
            for (const auto& queued : peer->second.jobs) {
                if (old == mayStart || queued.since > limit) break;
                ++old;
            }
            stale += old;
        }
        // Threads woken for the queue and threads looking for work take queued jobs as soon as
        // they get a core: only the jobs beyond them need another thread.
        for (std::size_t claimed = wakeups_ + spinning_; claimed < stale; ++claimed) {
            const auto claim = claimThread(lock);
            if (claim == Claim::failed) logStartFailure(lock);
            if (claim != Claim::claimed) break; // the jobs wait for the threads there are
            lock.lock();
        }
    }
}

// Until a job is queued or kSpin has passed, without the lock. The thread yields its core to any
// other that is ready to run (the event loop, a client on the same machine) at every look.
void WorkerPool::spinForJob() const {
    const auto until = SteadyClock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 && SteadyClock::now() < until)
        ::sched_yield();
}

void WorkerPool::runGuarded(const Job& job) {
    try {
        job();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "HTTP worker: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "HTTP worker: unknown failure\n");
    }
}
} // namespace tolvar
