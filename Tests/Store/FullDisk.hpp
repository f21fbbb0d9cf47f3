/*
 * Simulates a full disk by registering a wrapper as SQLite's default file layer. Opening a file
 * through it creates a wrapper record with the real file behind it, and later calls on that file
 * are forwarded to the real one. Only writes are checked first against the folder currently marked
 * full. The wrapper is installed once per process and stays registered; the objects merely switch
 * the shared state that it consults.
 */
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

// A full disk for the database files under one folder. SQLite reads and writes files through its
// default file layer; this one wraps it and, while the disk is full, fails every write to a file
// under the folder (database, write-ahead log, journal) with SQLITE_FULL, as SQLite's own layer does
// when the system answers ENOSPC. Reads go on as before. Only databases opened after the first
// `FullDisk` was made go through it.
namespace tolvar::testing {

// Objects hold no data of their own. Destroying any one of them makes room again for all, so two
// should not be relied on at the same time.
class FullDisk {
public:
    FullDisk() { install(); }
    ~FullDisk() { makeRoom(); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // The disk holding `folder` is full from now on.
    void fill(const std::filesystem::path& folder) {
        // The folder and the switch change under one lock, so a write is never judged by half of a
        // change. A second call replaces the folder; there is one full folder at a time. The path
        // need not exist yet, as weakly_canonical resolves the part that does.
        std::lock_guard lock(state().mutex);
        // SQLite opens files by their full path, links resolved.
        state().folder = std::filesystem::weakly_canonical(std::filesystem::absolute(folder)).string();
        state().full = true;
    }
    void makeRoom() {
        std::lock_guard lock(state().mutex);
        state().folder.clear();
        state().full = false;
    }
    // Writes refused since the disk was made.
    int refusedWrites() const { return state().refused; }

private:
    // One copy serves the whole process, because SQLite calls plain functions that carry no
    // pointer to a FullDisk object.
    struct State {
        std::mutex mutex;
        std::string folder;
        // Atomic so that the write path can read it without taking the lock.
        std::atomic<bool> full{false};
        // Neither filling nor making room sets this back, so compare the values before and after a
        // step.
        std::atomic<int> refused{0};
        sqlite3_vfs* real = nullptr;
        // SQLite keeps pointers to this record and to the methods below, so both must stay at a
        // fixed address while databases are in use.
        sqlite3_vfs wrapper{};
        sqlite3_io_methods methods{};
    };
    static State& state() {
        static State shared;
        return shared;
    }

    // SQLite sees only the leading sqlite3_file, and the casts back to File depend on it being the
    // first member.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        // Valid until the file closes.
        const char* name;
    };
    // Valid only for files that went through open below, which sets the pointer.
    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static bool refuses(const char* name) {
        // The first look costs no lock while there is room. SQLite passes a null name for
        // temporary files, which therefore are never refused.
        if (!state().full || name == nullptr) return false;
        std::lock_guard lock(state().mutex);
        const auto& folder = state().folder;
        // The switch is read again because room may have been made before the lock was taken. The
        // added slash keeps neighbours apart: with /tmp/a full, /tmp/a/x.sqlite is refused but
        // /tmp/ab/x.sqlite is not.
        return state().full && !folder.empty() && std::string(name).rfind(folder + "/", 0) == 0;
    }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* wrapped = reinterpret_cast<File*>(file);
        // The real file lives right behind the wrapper, in the room SQLite allocated for both.
        wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
        wrapped->name = name;
        // The real layer gets its own record, not the wrapper's, because its functions may rely on
        // the data in it.
        const int result = state().real->xOpen(state().real, name, wrapped->real, flags, outFlags);
        if (result != SQLITE_OK || wrapped->real->pMethods == nullptr) {
            // Null methods tell SQLite that there is no open file here, so it will not call close
            // on it.
            file->pMethods = nullptr;
            return result;
        }
        file->pMethods = &state().methods;
        return SQLITE_OK;
    }

    static void install() {
        static std::once_flag once;
        // If the setup throws, the flag stays unset and the next FullDisk tries again.
        std::call_once(once, [] {
            auto& shared = state();
            // Must be looked up before the wrapper is registered as the default. Afterwards the
            // same lookup would return the wrapper, and each forwarded call would end up calling
            // itself.
            shared.real = sqlite3_vfs_find(nullptr);
            if (shared.real == nullptr) throw std::runtime_error("no SQLite file layer");
            // Copying the whole record carries over the limits and version number, so only what
            // differs is set below.
            shared.wrapper = *shared.real;
            shared.wrapper.zName = "tolvar-full-disk";
            shared.wrapper.pNext = nullptr;
            // SQLite allocates this many bytes for each file. With three 8-byte pointers in File,
            // the real file starts at byte 24 and needs its own size beyond that; a smaller figure
            // would let it write past the block.
            shared.wrapper.szOsFile = static_cast<int>(sizeof(File)) + shared.real->szOsFile;
            shared.wrapper.xOpen = &FullDisk::open;
            // The other file-layer calls go to the real layer with its own record.
            shared.wrapper.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
                return state().real->xDelete(state().real, name, sync);
            };
            shared.wrapper.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
                return state().real->xAccess(state().real, name, flags, out);
            };
            shared.wrapper.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
                return state().real->xFullPathname(state().real, name, size, out);
            };
            shared.wrapper.xDlOpen = [](sqlite3_vfs*, const char* name) {
                return state().real->xDlOpen(state().real, name);
            };
            shared.wrapper.xDlError = [](sqlite3_vfs*, int size, char* out) {
                state().real->xDlError(state().real, size, out);
            };
            shared.wrapper.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) {
                return state().real->xDlSym(state().real, handle, symbol);
            };
            shared.wrapper.xDlClose = [](sqlite3_vfs*, void* handle) {
                state().real->xDlClose(state().real, handle);
            };
            shared.wrapper.xRandomness = [](sqlite3_vfs*, int size, char* out) {
                return state().real->xRandomness(state().real, size, out);
            };
            shared.wrapper.xSleep = [](sqlite3_vfs*, int microseconds) {
                return state().real->xSleep(state().real, microseconds);
            };
            shared.wrapper.xCurrentTime = [](sqlite3_vfs*, double* out) {
                return state().real->xCurrentTime(state().real, out);
            };
            shared.wrapper.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
                return state().real->xGetLastError(state().real, size, out);
            };
            // The version copied from the real layer tells SQLite whether this later member may be
            // called, so it is not used where the real layer lacks it.
            shared.wrapper.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
                return state().real->xCurrentTimeInt64(state().real, out);
            };
            shared.wrapper.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
                return state().real->xSetSystemCall(state().real, name, call);
            };
            shared.wrapper.xGetSystemCall = [](sqlite3_vfs*, const char* name) {
                return state().real->xGetSystemCall(state().real, name);
            };
            shared.wrapper.xNextSystemCall = [](sqlite3_vfs*, const char* name) {
                return state().real->xNextSystemCall(state().real, name);
            };

            auto& methods = shared.methods;
            // Version 3 promises the shared-memory calls and the fetch calls. The shared-memory
            // calls, which write-ahead logging needs, are forwarded unchecked, so the real file
            // must provide them.
            methods.iVersion = 3;
            // The wrapper holds nothing to free: the memory for both parts belongs to SQLite.
            methods.xClose = [](sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); };
            methods.xRead = [](sqlite3_file* file, void* out, int size, sqlite3_int64 offset) {
                return real(file)->pMethods->xRead(real(file), out, size, offset);
            };
            methods.xWrite = [](sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
                // Checked at each write and not at open, so a database already open starts failing
                // when the disk fills and recovers when room is made. A refused write never
                // reaches the real file, so no partial data is left.
                if (refuses(reinterpret_cast<File*>(file)->name)) {
                    ++state().refused;
                    return SQLITE_FULL;
                }
                return real(file)->pMethods->xWrite(real(file), data, size, offset);
            };
            // Shrinking a file needs no room, so it is let through even while the disk is full.
            methods.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
                return real(file)->pMethods->xTruncate(real(file), size);
            };
            methods.xSync = [](sqlite3_file* file, int flags) {
                return real(file)->pMethods->xSync(real(file), flags);
            };
            methods.xFileSize = [](sqlite3_file* file, sqlite3_int64* out) {
                return real(file)->pMethods->xFileSize(real(file), out);
            };
            methods.xLock = [](sqlite3_file* file, int level) {
                return real(file)->pMethods->xLock(real(file), level);
            };
            methods.xUnlock = [](sqlite3_file* file, int level) {
                return real(file)->pMethods->xUnlock(real(file), level);
            };
            methods.xCheckReservedLock = [](sqlite3_file* file, int* out) {
                return real(file)->pMethods->xCheckReservedLock(real(file), out);
            };
            methods.xFileControl = [](sqlite3_file* file, int operation, void* argument) {
                return real(file)->pMethods->xFileControl(real(file), operation, argument);
            };
            methods.xSectorSize = [](sqlite3_file* file) {
                return real(file)->pMethods->xSectorSize(real(file));
            };
            methods.xDeviceCharacteristics = [](sqlite3_file* file) {
                return real(file)->pMethods->xDeviceCharacteristics(real(file));
            };
            // Not checked against the full folder either, so the shared index of the write-ahead
            // log can still grow and readers keep working.
            methods.xShmMap = [](sqlite3_file* file, int region, int size, int extend, void volatile** out) {
                return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
            };
            methods.xShmLock = [](sqlite3_file* file, int offset, int count, int flags) {
                return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
            };
            methods.xShmBarrier = [](sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); };
            methods.xShmUnmap = [](sqlite3_file* file, int deleteFlag) {
                return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
            };
            // No memory-mapped pages: every read and write goes through the calls above.
            methods.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** out) {
                *out = nullptr;
                // Success with a null page makes SQLite fall back to an ordinary read.
                return SQLITE_OK;
            };
            // No page was ever handed out, so there is nothing to release.
            methods.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };

            // Comes last, since any thread may open a database through the wrapper from here on
            // and must find it complete. The 1 makes it the default, which is how databases opened
            // without naming a layer reach it.
            if (sqlite3_vfs_register(&shared.wrapper, 1) != SQLITE_OK)
                throw std::runtime_error("cannot register the full-disk file layer");
        });
    }
};

} // namespace tolvar::testing
