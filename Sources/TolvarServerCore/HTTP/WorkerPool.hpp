#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvar {

// The listener's routing pool, shared by all connections. While fewer threads are awake than the
// machine has cores (not counting those that run jobs which may wait long, such as a lane's), every
// job wakes a sleeping thread of its own or starts one; so does every job that may wait long. Beyond
// that, jobs queue for the awake threads, which take the next one as they finish instead of sleeping
// and being woken for it: under load that saves a wake-up per request. A job that waits in the queue
// longer than kQueueWait while no job has ended in that time (its awake threads are blocked in slow
// handlers), or longer than kLongQueueWait in any case, gets a thread of its own from the pool's
// watch, so a slow handler never holds up other connections' requests; the pool grows so up to a
// maximum. Threads that merely wait for a core on a busy machine keep ending jobs, so they are not
// mistaken for blocked ones. A thread out of work looks for the next job for kSpin before it sleeps
// (up to half as many threads at a time as there are cores): a job queued meanwhile wakes no one,
// and the event loop may hand such a thread the sending of a reply it answered.
//
// Every job belongs to a peer (the client's address; internal jobs to the empty one). Queued jobs of
// different peers are taken in turns, so a peer's thousands of queued requests never stand ahead of
// another peer's one, and no peer runs more jobs at once than half the pool's maximum: its further
// jobs wait for its own to end, even those that may wait long, while the other peers keep threads.
// That also bounds the memory one client's requests take while they are answered.
//
// Any thread. The destructor runs the queued jobs to their end and joins every thread.
class WorkerPool final {
public:
    using Job = std::function<void()>;
    // Starts a thread that runs the given function; throws std::system_error when none can start (a
    // limit on the number of threads or processes).
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    static constexpr std::chrono::microseconds kQueueWait{1000};
    static constexpr std::chrono::microseconds kLongQueueWait{10'000};
    // How long a thread out of work looks for the next job before it sleeps.
    static constexpr std::chrono::microseconds kSpin{100};

    // `starter` empty: std::thread.
    WorkerPool(std::string name, std::size_t maximumThreads, ThreadStarter starter = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Before the first job.
    void setMaximum(std::size_t maximumThreads);
    // Before the first job.
    void setThreadStarter(ThreadStarter starter);

    // Queues the job. False, queuing nothing, when the job needs a thread of its own and none could
    // be started (a limit on threads): the caller answers for it. The first failure of a run of them
    // is logged.
    [[nodiscard]] bool submit(Job job, bool mayWaitLong = false, const std::string& peer = {});

    // Queues the job only when a thread looking for work takes it at once; false otherwise.
    bool submitIfSpinning(Job job, const std::string& peer = {});

private:
    using SteadyClock = std::chrono::steady_clock;

    struct Queued {
        Job job;
        SteadyClock::time_point since;
        bool mayWaitLong = false;
    };
    // One peer's queued jobs, oldest first, and how many of its jobs run now.
    struct Peer {
        std::deque<Queued> jobs;
        std::size_t running = 0;
        bool inTurn = false; // in turns_
    };
    using Peers = std::map<std::string, Peer>;

    // The jobs one peer may run at once: half the maximum, at least one.
    std::size_t peerShare() const { return std::max<std::size_t>(1, maximum_ / 2); }
    // The peer's queued jobs that may start now, below its share.
    std::size_t startable(const Peer& peer) const {
        const auto share = peerShare();
        return peer.running >= share ? 0 : std::min(peer.jobs.size(), share - peer.running);
    }
    // Queues the job for its peer; true when it may start now.
    bool enqueue(Peers::iterator peer, Queued job);
    // Takes back the job just queued for the peer (no thread could be started for it).
    void unqueueLast(Peers::iterator peer);
    // The next startable job, the peers taking turns; startable_ must be above zero.
    std::pair<Queued, Peers::iterator> takeNext();
    // One of the peer's jobs has ended.
    void jobEnded(Peers::iterator peer);
    // Keeps startable_ and turns_ in step with the peer, whose startable count was `before`.
    void peerChanged(Peers::iterator peer, std::size_t before);

    // Threads not asleep, apart from those taken by jobs that may wait long.
    std::size_t awake() const {
        return threads_.size() - idle_ - std::min(longJobs_, threads_.size() - idle_);
    }

    static std::size_t availableCores();
    enum class Claim {
        claimed,   // a thread takes the next queued job; the lock is released
        atMaximum, // the lock is still held
        failed,    // no thread could be started; the lock is still held
    };
    // A sleeping thread (or a new one) for the next queued job.
    Claim claimThread(std::unique_lock<std::mutex>& lock);
    // Starts a thread with starter_ under the lock; false when it cannot start. The first failure after
    // a start that succeeded is kept for logStartFailure().
    bool startThread(std::thread& thread, std::function<void()> run);
    // Logs the failure kept by startThread, if any, with the lock released meanwhile.
    void logStartFailure(std::unique_lock<std::mutex>& lock);
    void run();
    void watch();
    void spinForJob() const;
    static void runGuarded(const Job& job);

    std::string name_;
    std::size_t maximum_;
    ThreadStarter starter_;
    const std::size_t awakeTarget_;     // threads awake before jobs queue for them
    const std::size_t maximumSpinning_; // threads out of work that look for the next job at once
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable watchWake_;
    Peers peers_;                        // peers with queued or running jobs
    std::deque<Peers::iterator> turns_;  // peers with startable jobs, in turn (and some without, skipped)
    std::size_t startable_ = 0;          // queued jobs that may start now
    std::size_t idle_ = 0;               // sleeping threads that no job has claimed yet
    std::size_t wakeups_ = 0;            // claims not yet taken up by a woken thread
    std::size_t longJobs_ = 0;           // jobs that may wait long that run now
    std::uint64_t ended_ = 0;            // jobs run to their end
    std::size_t spinning_ = 0;           // threads looking for a job without sleeping
    std::atomic<std::size_t> queued_{0}; // startable_, read by spinning threads without the lock
    bool watching_ = false;              // the watch checks the queue's age
    bool startsFailing_ = false;         // the last thread start failed
    std::string startFailure_;           // why, to be logged once the lock is released
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread watch_;
};

} // namespace tolvar
