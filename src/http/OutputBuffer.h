#pragma once
// OutputBuffer: what is still to be sent on one connection, in order: byte blocks and ranges of
// open files. The connection's event loop sends it without ever blocking (flush); the producers
// of an answer append to it, the loop itself while it answers a request, or a worker thread that
// runs a script.
//
// A worker never waits for the client: it keeps up to the memory limit in blocks, and what it
// writes beyond that goes to an unnamed temporary file (the spool, made as a request body's is)
// that the loop sends as a file range. A script, its process and its worker are thus free as soon
// as the answer is made, however slowly the client reads. Consecutive spooled writes grow one
// range. Only a worker that runs the spool limit ahead of the client waits (as a proxy bounds its
// temporary files); the loop ends such a wait when it sent enough, or when the connection failed
// (the write then throws).
//
// The spool's disk is bounded for all connections and per client address as well (SpoolBudget,
// setSpoolBudget): past its part an answer is not spooled; it waits in memory, and its writer
// waits for the client as though there were no spool. Workers that wait for their clients are
// bounded to a share as well (setClientWaits): past it, the slowest client's connection ends. A
// spool file takes no more bytes once SPOOL_FILE_SENT of it were sent: it is closed, and its
// disk given back, once the rest is out.
//
// Ranges of files go out with sendfile on a plain socket; over TLS they are read a block at a
// time as the socket takes them.
//
// Thread-safe: writers on any thread, flush, fail and the counters on the loop's thread.

#include "ZuTypes.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ClientWaits;
class SpoolBudget;
class UniversalSocket;

class OutputBuffer {
public:
    // Bytes of blocks a worker's writes keep in memory; more goes to the spool.
    static constexpr std::size_t MEMORY_LIMIT = 256 * 1024;
    // Bytes a worker may run ahead of the client in the spool before it waits; also the size at
    // which a spool file is left to drain and a new one started, so one long answer never holds
    // more than about twice this on disk.
    static constexpr std::uint64_t SPOOL_LIMIT = std::uint64_t(1) << 30;
    // Sent bytes after which a spool file takes no more (a new one follows).
    static constexpr std::uint64_t SPOOL_FILE_SENT = 4 * 1024 * 1024;

    // What a flush achieved.
    enum class Flush {
        EMPTY,    // everything was sent
        BLOCKED,  // the socket takes nothing more now (wait for it to be writable, or readable
                  // when wantsRead())
        FAILED    // the connection failed; the buffer is failed
    };

    // spoolLimit 0: nothing is spooled; a worker waits while memoryLimit bytes are pending.
    explicit OutputBuffer(std::size_t memoryLimit = MEMORY_LIMIT,
                          std::uint64_t spoolLimit = SPOOL_LIMIT);
    // Closes the files of ranges not sent and the failure watch.
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // ---- writers ----------------------------------------------------------------------------

    // Appends length bytes. fromWorker: the writer is not the connection's loop; it first waits
    // while the memory and spool limits together or more are pending, its bytes go to the spool
    // when the memory limit is reached (or the spool is the last thing queued), and the loop is
    // told (setWakeUp) when it did not watch the buffer. Throws ZuSocketException "Cannot write
    // into socket." (-3) once the buffer failed (also when that happens during the wait), and
    // ZuFileException "Cannot store the answer." (-4, the system's error code set; ENOSPC: the
    // disk is full) when the spool cannot take the bytes: the buffer is then failed.
    void write(const void* data, std::size_t length, bool fromWorker);
    // Appends length bytes of an answer the connection's loop makes itself over several turns
    // (a script's): past the memory limit they go to the spool as a worker's do, but the loop
    // never waits (it stops producing while the limits are reached) and is not woken (it
    // flushes after it wrote). Throws as write.
    void writeSpooled(const void* data, std::size_t length);
    // Appends count bytes of the open file fd from offset. Takes fd over (closed when its range
    // was sent or dropped, also when this throws). Throws as write.
    void writeFile(int fd, std::uint64_t offset, std::uint64_t count, bool fromWorker);
    // Called (on the writer's thread, without the lock) when a worker appended to a buffer the
    // loop does not watch. Set once, before any worker writes.
    void setWakeUp(std::function<void()> wakeUp);
    // A descriptor that reports a hang-up (POLLHUP) once the peer closed the connection or it
    // failed, so a worker waiting on other descriptors learns that the client went away. Owned
    // by the buffer; -1 when it cannot be made.
    int clientWatch();
    // Spooled bytes are taken from budget (not owned; it outlives the buffer) as the part of
    // the client address; without one the spool is bounded by spoolLimit alone. Set once,
    // before anything is written.
    void setSpoolBudget(SpoolBudget* budget, std::string address);
    // The pending size below which a writer that does not wait (the loop's) may add more: the
    // memory and spool limits while the spool may take more, else the memory limit.
    std::uint64_t roomLimit() const;
    // A worker that waits for room enters waits (not owned; it outlives the buffer), which keeps
    // at most share of them waiting; end aborts the connection (from any thread). Set once,
    // before anything is written; without it a worker waits as long as the client lives.
    void setClientWaits(ClientWaits* waits, std::size_t share, std::function<void()> end);
    // For its life, a worker's waits on output count in waits with share instead (a worker that
    // holds a PHP pool process counts among the pool's waits). A null output changes nothing.
    class WaitsScope {
    public:
        WaitsScope(OutputBuffer* output, ClientWaits& waits, std::size_t share);
        ~WaitsScope();
        WaitsScope(const WaitsScope&) = delete;
        WaitsScope& operator=(const WaitsScope&) = delete;

    private:
        OutputBuffer* output;
        ClientWaits* previous = nullptr;
        std::size_t previousShare = 0;
    };

    // ---- the loop ---------------------------------------------------------------------------

    // Sends as much as socket takes now (never blocks; the socket must be non-blocking).
    // Returns EMPTY when nothing is left (the buffer is then unwatched: a worker's next write
    // wakes the loop), BLOCKED when something is left (the buffer stays watched), FAILED when
    // the connection failed (the buffer is then failed).
    Flush flush(UniversalSocket& socket);
    // After BLOCKED over TLS: the TLS layer waits for input rather than for room.
    bool wantsRead() const { return readWanted; }
    // The connection ended: pending output is dropped, waiting and later writers throw, the
    // client watch hangs up. Thread-safe.
    void fail();
    // The peer closed its sending side: the client watch hangs up (writes go on).
    void peerClosed();
    bool isFailed() const;
    // Bytes (of blocks and files) waiting to be sent.
    std::uint64_t pendingBytes() const;
    // A file range (or spooled bytes) is waiting.
    bool hasFile() const;
    // Bytes of blocks waiting (what is held in memory).
    std::uint64_t memoryBytes() const;
    // Bytes sent to the socket since the buffer was made.
    std::uint64_t getSentBytes() const;
    // The buffer holds memory for what waits (its list of segments, a file block read for
    // TLS); false once everything was sent: a kept-alive connection that waits holds none.
    bool holdsStorage() const;

private:
    struct Segment {
        std::string bytes;       // a block; empty for a file range
        std::size_t offset = 0;  // bytes of the block already sent
        int fd = -1;             // a file range: its file
        std::uint64_t fileOffset = 0;
        std::uint64_t fileLeft = 0;
        bool readBlocks = false;  // sendfile cannot send this file: it is read in blocks
        bool spool = false;       // the file is the buffer's own spool: writes may extend it
        std::uint64_t charged = 0;  // a spool's bytes taken from the budget
    };

    using Segments = std::deque<Segment>;
    struct SpareLists;

    // The list, made or taken from the thread's spares when there is none.
    Segments& segments();
    // The last segment queued; null when nothing waits.
    Segment* last() const;
    void releaseStorage();
    void releaseStaged();
    void append(const void* data, std::size_t length, bool spooling);
    bool spoolsNext(std::size_t length) const;
    void appendBlock(const char* bytes, std::size_t length);
    std::size_t spoolBytes(const char* bytes, std::size_t length);
    bool spoolAllowed() const;
    void giveBack(Segment& segment);
    [[noreturn]] void spoolFailed(int error);
    void checkWritable(std::unique_lock<std::mutex>& guard, bool fromWorker);
    bool workerMayWrite() const;
    void waitAsWorker(std::unique_lock<std::mutex>& guard);
    void wakeIfUnwatched(std::unique_lock<std::mutex>& guard, bool fromWorker);
    Flush flushLocked(UniversalSocket& socket);
    bool sendBlocks(UniversalSocket& socket, bool& blocked);
    bool sendFileRange(UniversalSocket& socket, Segment& segment, bool& blocked);
    bool sendStaged(UniversalSocket& socket, bool& blocked);
    void consumed(std::uint64_t count);
    void failLocked();
    void hangUpWatch();
    void closeFiles();

    const std::size_t memoryLimit;
    const std::uint64_t spoolLimit;
    mutable std::mutex lock;
    std::condition_variable roomMade;
    // What waits to be sent, in order; null while nothing waits (a kept-alive connection that
    // waits for its next request then holds no list).
    std::unique_ptr<Segments> queue;
    static thread_local SpareLists spareLists;
    std::uint64_t pending = 0;
    std::uint64_t inMemory = 0;  // of pending, the bytes of blocks
    std::uint64_t sent = 0;
    int files = 0;
    bool failed = false;
    bool watched = false;     // the loop will flush again without being told
    bool readWanted = false;
    std::string staged;       // a TLS block read from a file and not yet wholly sent
    std::size_t stagedAt = 0;
    std::function<void()> wakeUp;
    SpoolBudget* budget = nullptr;
    std::string budgetAddress;
    ClientWaits* clientWaits = nullptr;
    std::size_t clientWaitShare = 0;
    std::function<void()> endConnection;
    int watchRead = -1;
    int watchWrite = -1;
    bool watchHungUp = false;
};
