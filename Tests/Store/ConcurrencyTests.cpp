/*
 * Puts the store under competition from other processes and threads that use the same database
 * file. Child processes are forked to hold a write lock, to open a new file at the same moment or
 * to leave scan runs without a living owner, with pipes fixing the order of events. The parent
 * then checks timing, exit codes and, through a raw connection, the rows that remain. The last
 * test shares one store between threads to show that transactions stay separate.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

using Clock = std::chrono::steady_clock;

// A second process running `body`; its exit status is 0 when the body returned true.
class ChildProcess {
public:
    // The child runs the body inside the constructor and leaves with `_exit`, so it never returns
    // into the test or runs the destructors of objects copied by the fork. Failed expectations in
    // the child do not reach the parent's results; only the exit status does: 0 for true, 1 for
    // false and 2 for an exception.
    template <class Body> explicit ChildProcess(Body&& body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int status = 1;
            try {
                status = body() ? 0 : 1;
            } catch (...) {
                status = 2;
            }
            ::_exit(status);
        }
    }
    ~ChildProcess() {
        // Covers a test that stops early at a failed assertion: the child is killed and reaped
        // instead of outliving it. The check on the pid matters because `kill` with -1 would
        // signal every process it may reach.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    // Blocks until the child ends and gives its exit code, or -1 if a signal ended it. Call it
    // once, since a reaped pid no longer belongs to this child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A one-way signal between the processes.
struct Pipe {
    // Create the pipe before the fork, so that both processes share it. Each keeps both ends open,
    // so a reader sees no end of file and must not ask for more bytes than are sent.
    int fds[2]{-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send(const std::string& text) {
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    }
    std::string receive(std::size_t size) {
        std::string text(size, '\0');
        std::size_t done = 0;
        // A read may return fewer bytes than asked for, so the loop goes on until all have
        // arrived. On an error the text comes back shorter.
        while (done < size) {
            const auto got = ::read(fds[0], text.data() + done, size - done);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        text.resize(done);
        return text;
    }
};

// Plants a scan run that looks unfinished. Without an owner the three owner columns stay NULL; an
// owner with an unknown start time leaves just that column NULL.
void insertRunningScan(RawDatabase& db, const std::string& id,
                       const std::optional<SQLiteLibraryStore::ScanRunOwner>& owner) {
    if (owner)
        db.exec("INSERT INTO scan_runs (id, root_id, started_at, status, owner_pid, owner_start_time, "
                "owner_boot_id) "
                "VALUES ('" +
                id + "', 'R', 1, 'running', " + std::to_string(owner->processID) + ", " +
                (owner->startTime ? std::to_string(*owner->startTime) : "NULL") + ", '" + owner->bootID +
                "');");
    else
        db.exec("INSERT INTO scan_runs (id, root_id, started_at, status) VALUES ('" + id +
                "', 'R', 1, 'running');");
}

// The fixture opens no store, because the tests decide which process opens the file and when.
class TwoProcessTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
};

} // namespace

TEST_F(TwoProcessTest, AWriterInAnotherProcessIsWaitedForUpToTheBusyTimeout) {
    SQLiteLibraryStore store(file);
    // The two times lie on either side of the store's busy timeout of about five seconds: the
    // first writer lets go in time, the second does not.
    for (const int holdMilliseconds : {1500, 7000}) {
        SCOPED_TRACE(holdMilliseconds);
        Pipe ready;
        ChildProcess writer([&] {
            // The child opens its own connection, because an SQLite connection must not be used
            // across a fork.
            RawDatabase db(file);
            // Takes the write lock at once, whereas a plain BEGIN would wait for the first write.
            // The signal follows only when the lock is held, so the parent is sure to meet it.
            db.exec("BEGIN IMMEDIATE;");
            ready.send("L");
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMilliseconds));
            db.exec("ROLLBACK;");
            return true;
        });
        ASSERT_EQ(ready.receive(1), "L");
        const auto start = Clock::now();
        std::optional<std::string> failure;
        try {
            store.setOriginalFileWritesEnabled(true);
        } catch (const StoreError& error) {
            failure = error.what();
        }
        const auto waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (holdMilliseconds < 5000) {
            EXPECT_FALSE(failure) << *failure;
            // The bound is below the 1.5 seconds of the hold, since the clock starts a little
            // after the lock was taken.
            EXPECT_GT(waited, 1.0);
            EXPECT_TRUE(store.originalFileWritesEnabled());
        } else {
            EXPECT_EQ(failure, "SQLite error: database is locked");
            EXPECT_GT(waited, 4.5);
            // Giving up before the 7 seconds are over shows that the timeout ended the wait, not
            // the writer.
            EXPECT_LT(waited, 6.9);
        }
        // Waiting here also makes sure that the lock is gone before the next round.
        EXPECT_EQ(writer.wait(), 0);
    }
}

TEST_F(TwoProcessTest, ProcessesOpeningANewFileTogetherAllSucceed) {
    for (int round = 0; round < 12; ++round) {
        const auto path = folder / ("new-" + std::to_string(round)) / "index.sqlite";
        Pipe go;
        std::vector<std::unique_ptr<ChildProcess>> openers;
        for (int i = 0; i < 6; ++i)
            openers.push_back(std::make_unique<ChildProcess>([&] {
                // Each child blocks here until it gets its byte. The six bytes are sent once all
                // children exist, so they open the file as close together as possible.
                go.receive(1);
                SQLiteLibraryStore store(path);
                // A UUID in text form has 36 characters.
                return store.serverInstanceID().size() == 36;
            }));
        go.send(std::string(6, 'g'));
        for (auto& opener : openers)
            EXPECT_EQ(opener->wait(), 0) << "round " << round;
        RawDatabase db(path);
        // However many processes set up the file, they must agree on one identity row.
        EXPECT_EQ(db.query("SELECT COUNT(*) FROM server_identity;"), "1");
    }
}

// A killed server that its parent has not reaped yet is a zombie: it owns no running scan any more.
TEST(ScanRunOwnerTest, ZombieIsNotAlive) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string stat;
    // Polls until the state of the child reads Z, for at most ten seconds. It must not wait for
    // the child here, as that would reap it and remove the zombie.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stat = tolvar::testing::readProcFile("/proc/" + std::to_string(child) + "/stat").value_or("");
    } while (stat.find(") Z ") == std::string::npos && std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(stat.find(") Z "), std::string::npos) << stat;
    const auto self = SQLiteLibraryStore::currentProcessOwner();
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // split starts after the last one, at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Field 22 of the stat line is the start time, and it is what `field` holds when the loop
    // ends.
    for (int index = 3; index <= 22; ++index)
        fields >> field;
    // Pid, start time and boot all match, so only the zombie state can make the owner count as
    // gone.
    EXPECT_FALSE(SQLiteLibraryStore::isAlive({child, std::stoll(field), self.bootID}));
    // Without a start time the existence of the process decides, but a zombie must not pass as
    // existing.
    EXPECT_FALSE(SQLiteLibraryStore::isAlive({child, std::nullopt, ""}));
    ::waitpid(child, nullptr, 0);
}

// Only runs whose owning process is gone are closed by an open; a scan in progress keeps going.
TEST_F(TwoProcessTest, AnOpenRepairsOnlyScanRunsWhoseOwnerIsGone) {
    { SQLiteLibraryStore setUp(file); }
    Pipe report;
    // Yields the pid and start time of a process that really ran and has since ended.
    ChildProcess finished([&] {
        const auto owner = SQLiteLibraryStore::currentProcessOwner();
        report.send(std::to_string(owner.processID) + " " + std::to_string(owner.startTime.value_or(-1)) +
                    "\n");
        return true;
    });
    std::string line;
    // Reads byte by byte up to the line feed, because the length of the numbers is not known
    // beforehand.
    for (char c = 0; (c = report.receive(1).c_str()[0]) != '\n';)
        line.push_back(c);
    // The child has to be reaped before its identity is tested as gone.
    ASSERT_EQ(finished.wait(), 0);
    const auto self = SQLiteLibraryStore::currentProcessOwner();
    SQLiteLibraryStore::ScanRunOwner gone{std::stoll(line.substr(0, line.find(' '))),
                                          std::stoll(line.substr(line.find(' ') + 1)), self.bootID};
    EXPECT_FALSE(SQLiteLibraryStore::isAlive(gone));
    EXPECT_TRUE(SQLiteLibraryStore::isAlive(self));
    // When /proc could not tell the start time, whether the process exists decides.
    const SQLiteLibraryStore::ScanRunOwner selfUnknownStart{self.processID, std::nullopt, ""};
    const SQLiteLibraryStore::ScanRunOwner goneUnknownStart{gone.processID, std::nullopt, ""};
    EXPECT_TRUE(SQLiteLibraryStore::isAlive(selfUnknownStart));
    EXPECT_FALSE(SQLiteLibraryStore::isAlive(goneUnknownStart));
    {
        RawDatabase db(file);
        insertRunningScan(db, "LIVE", self);
        insertRunningScan(db, "GONE", gone);
        insertRunningScan(db, "OLD", std::nullopt);
        insertRunningScan(db, "LIVE-UNKNOWN-START", selfUnknownStart);
        insertRunningScan(db, "GONE-UNKNOWN-START", goneUnknownStart);
        // Pid and start time are those of this process, but they can recur after a restart, so a
        // different boot id alone marks the owner as gone.
        insertRunningScan(db, "REBOOTED",
                          SQLiteLibraryStore::ScanRunOwner{self.processID, self.startTime, "earlier-boot"});
    }
    // Seen from this child, the owner of the live runs is another process, its parent. The open
    // after it repeats the check from the owning process itself.
    ChildProcess opener([&] {
        SQLiteLibraryStore store(file);
        return true;
    });
    ASSERT_EQ(opener.wait(), 0);
    { SQLiteLibraryStore sameProcess(file); }
    RawDatabase db(file);
    // The run without any owner is closed too, as nothing shows that it is still in progress. The
    // live runs keep their status and have no end time.
    EXPECT_EQ(db.query("SELECT id, status, diagnostics, finished_at IS NOT NULL FROM scan_runs ORDER BY id;"),
              "GONE|failed|interrupted by server restart|1\n"
              "GONE-UNKNOWN-START|failed|interrupted by server restart|1\n"
              "LIVE|running||0\n"
              "LIVE-UNKNOWN-START|running||0\n"
              "OLD|failed|interrupted by server restart|1\n"
              "REBOOTED|failed|interrupted by server restart|1");
}

// Threads share one store: a transaction that rolls back never takes another thread's writes with it.
TEST(StoreThreadsTest, RollbacksNeverTakeOtherThreadsWritesWithThem) {
    TemporaryDirectory folder;
    SQLiteLibraryStore store(folder / "index.sqlite");
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    // Counted here and checked after the join, so that the threads themselves make no test
    // assertions.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string id = std::to_string(t) + "-" + std::to_string(round);
                try {
                    // Threads 0, 2 and 4 only roll back. Threads 1, 3 and 5 alternate between a
                    // transaction and a plain store call.
                    if (t % 2 == 0) {
                        // Always fails after its insert, while the others keep writing.
                        store.transaction([&] {
                            store.execute("INSERT INTO library_roots (id, path) VALUES ('doomed-" + id +
                                          "', '/d/" + id + "');");
                            // Gives other threads a chance to write while this transaction is
                            // open, which is when their rows could be lost with it.
                            std::this_thread::yield();
                            throw std::runtime_error("roll back");
                        });
                    } else if (round % 2 == 0) {
                        store.transaction([&] {
                            store.execute("INSERT INTO library_roots (id, path) VALUES ('kept-" + id +
                                          "', '/k/" + id + "');");
                        });
                    } else {
                        // This write opens no transaction here, so it would vanish in a rollback
                        // if it slipped into another thread's open one.
                        store.storePairedClient(UUID::random(), "client " + id, "token-" + id, std::nullopt,
                                                SQLiteLibraryStore::AccessScope::music);
                    }
                } catch (const std::runtime_error& error) {
                    if (std::string(error.what()) != "roll back") ++unexpected;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    RawDatabase db(folder / "index.sqlite");
    // Three writing threads with 40 rounds each, half of them of either kind, give 60 kept roots
    // and 60 paired clients.
    const int writers = kThreads / 2;
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM library_roots WHERE id LIKE 'kept-%';"),
              std::to_string(writers * kRounds / 2));
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM library_roots WHERE id LIKE 'doomed-%';"), "0");
    EXPECT_EQ(store.pairedClients().size(), static_cast<std::size_t>(writers * kRounds / 2));
}
