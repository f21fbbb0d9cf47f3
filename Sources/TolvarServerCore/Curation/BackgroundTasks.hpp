#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvar {

// Threads for work that outlives the request that started it. Finished threads are joined when the
// next one starts; the destructor waits for all of them, so an owner never disappears under its work.
// Any thread; the destructor must not run on one of the group's own threads.
class BackgroundTasks final {
public:
    BackgroundTasks() = default;
    ~BackgroundTasks() { waitAll(); }
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // `work` must not throw.
    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        for (auto task = tasks_.begin(); task != tasks_.end();) {
            if (task->done->load()) {
                task->thread.join();
                task = tasks_.erase(task);
            } else {
                ++task;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{std::thread([work = std::move(work), done] {
                                  work();
                                  done->store(true);
                              }),
                              done});
    }

    void waitAll() {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks)
            task.thread.join();
    }

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

} // namespace tolvar
