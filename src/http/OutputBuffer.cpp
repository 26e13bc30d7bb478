#include "OutputBuffer.h"

#include "ClientWaits.h"
#include "RequestBody.h"
#include "SpoolBudget.h"
#include "UniversalSocket.h"

#include "ZuException.h"
#include "ZuSocketIO.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace {

// A block appended to the last one while that is smaller, so small writes make few segments.
constexpr std::size_t JOIN_LIMIT = 64 * 1024;
// Blocks handed to one system call.
constexpr int MAX_BLOCKS = 16;
// One sendfile call: short enough that the loop turns to its other connections in between.
constexpr std::size_t SENDFILE_PIECE = 1024 * 1024;
// A file block read for TLS.
constexpr std::size_t TLS_FILE_BLOCK = 64 * 1024;
// Segment lists a thread keeps for its next buffer with something to send.
constexpr std::size_t SPARE_LISTS = 8;

[[noreturn]] void throwWriteFailure()
{
    throw ZuSocketException("Cannot write into socket.", ZuSocketIO::ERR_CREATE);
}

void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

// The segment lists buffers of this thread gave back when they emptied: an event loop whose
// connections wait between requests then makes no list per answer, and a waiting connection
// holds none.
struct OutputBuffer::SpareLists {
    std::vector<std::unique_ptr<Segments>> lists;
};

thread_local OutputBuffer::SpareLists OutputBuffer::spareLists;

OutputBuffer::OutputBuffer(std::size_t memoryLimit, std::uint64_t spoolLimit)
    : memoryLimit(memoryLimit), spoolLimit(spoolLimit)
{
}

OutputBuffer::~OutputBuffer()
{
    closeFiles();
    closeDescriptor(watchRead);
    closeDescriptor(watchWrite);
}

void OutputBuffer::closeFiles()
{
    if (!queue)
        return;
    for (Segment& segment : *queue) {
        closeDescriptor(segment.fd);
        giveBack(segment);
    }
    queue->clear();
}

OutputBuffer::Segments& OutputBuffer::segments()
{
    if (!queue) {
        std::vector<std::unique_ptr<Segments>>& spares = spareLists.lists;
        if (spares.empty()) {
            queue = std::make_unique<Segments>();
        } else {
            queue = std::move(spares.back());
            spares.pop_back();
        }
    }
    return *queue;
}

OutputBuffer::Segment* OutputBuffer::last() const
{
    return queue && !queue->empty() ? &queue->back() : nullptr;
}

// Nothing waits: the list goes to the thread's spares (or is freed), and so does the block a
// file was read into for TLS.
void OutputBuffer::releaseStorage()
{
    if (queue && queue->empty()) {
        std::vector<std::unique_ptr<Segments>>& spares = spareLists.lists;
        if (spares.size() < SPARE_LISTS)
            spares.push_back(std::move(queue));
        queue.reset();
    }
    if (stagedAt == staged.size())
        releaseStaged();
}

void OutputBuffer::releaseStaged()
{
    std::string().swap(staged);
    stagedAt = 0;
}

// ---- writers --------------------------------------------------------------------------------

void OutputBuffer::write(const void* data, std::size_t length, bool fromWorker)
{
    if (length == 0)
        return;
    std::unique_lock<std::mutex> guard(lock);
    checkWritable(guard, fromWorker);
    append(data, length, fromWorker);
    wakeIfUnwatched(guard, fromWorker);
}

void OutputBuffer::writeSpooled(const void* data, std::size_t length)
{
    if (length == 0)
        return;
    std::unique_lock<std::mutex> guard(lock);
    checkWritable(guard, false);
    append(data, length, true);
}

void OutputBuffer::append(const void* data, std::size_t length, bool spooling)
{
    const char* bytes = static_cast<const char*>(data);
    // What the spool's budget does not take stays in memory, after the spooled bytes.
    std::size_t spooled = spooling && spoolsNext(length) ? spoolBytes(bytes, length) : 0;
    if (spooled < length)
        appendBlock(bytes + spooled, length - spooled);
    pending += length;
}

// A worker's bytes go to the spool once the memory limit is reached, and after spooled bytes
// (to keep their order) as long as the spool is the last thing queued.
bool OutputBuffer::spoolsNext(std::size_t length) const
{
    if (spoolLimit == 0)
        return false;
    const Segment* tail = last();
    return (tail != nullptr && tail->spool) || inMemory + length > memoryLimit;
}

void OutputBuffer::appendBlock(const char* bytes, std::size_t length)
{
    Segment* tail = last();
    if (tail != nullptr && tail->fd < 0 && tail->bytes.size() - tail->offset < JOIN_LIMIT) {
        tail->bytes.append(bytes, length);
    } else {
        Segment segment;
        segment.bytes.assign(bytes, length);
        segments().push_back(std::move(segment));
    }
    inMemory += length;
}

// Appends to the spool range at the end, or starts one in a new unnamed temporary file (also
// when the last one reached the spool limit, or sent SPOOL_FILE_SENT bytes: it is freed once
// sent). The file is written under the lock: a write into the page cache is short, and the loop
// never sends a range still growing past what it holds. Spools as many of the bytes as the budget
// takes (all without one) and returns how many.
std::size_t OutputBuffer::spoolBytes(const char* bytes, std::size_t length)
{
    if (budget != nullptr) {
        length = static_cast<std::size_t>(budget->take(budgetAddress, length));
        if (length == 0)
            return 0;
    }
    Segment* tail = last();
    if (tail == nullptr || !tail->spool || tail->fileOffset + tail->fileLeft + length > spoolLimit ||
        tail->fileOffset >= SPOOL_FILE_SENT) {
        Segment segment;
        segment.fd = RequestBody::openTemporary(std::string());
        if (segment.fd < 0) {
            int error = errno;
            if (budget != nullptr)
                budget->give(budgetAddress, length);
            spoolFailed(error);
        }
        segment.spool = true;
        segments().push_back(std::move(segment));
        ++files;
    }
    Segment& spool = *last();
    spool.charged += length;
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(spool.fd, bytes + done, length - done,
                             static_cast<off_t>(spool.fileOffset + spool.fileLeft + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            spoolFailed(n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    spool.fileLeft += length;
    return length;
}

// The spool's bytes go back to the budget when its file is closed.
void OutputBuffer::giveBack(Segment& segment)
{
    if (budget != nullptr && segment.charged > 0)
        budget->give(budgetAddress, segment.charged);
    segment.charged = 0;
}

bool OutputBuffer::spoolAllowed() const
{
    return spoolLimit > 0 && (budget == nullptr || budget->hasRoom(budgetAddress));
}

std::uint64_t OutputBuffer::roomLimit() const
{
    std::lock_guard<std::mutex> guard(lock);
    return spoolAllowed() ? memoryLimit + spoolLimit : memoryLimit;
}

void OutputBuffer::setSpoolBudget(SpoolBudget* newBudget, std::string address)
{
    std::lock_guard<std::mutex> guard(lock);
    budget = newBudget;
    budgetAddress = std::move(address);
}

// The answer cannot be whole any more: the connection fails (its writers stop), the writer
// learns why.
void OutputBuffer::spoolFailed(int error)
{
    failLocked();
    roomMade.notify_all();
    errno = error;
    throw ZuFileException("Cannot store the answer.", -4);
}

void OutputBuffer::writeFile(int fd, std::uint64_t offset, std::uint64_t count, bool fromWorker)
{
    Segment segment;
    segment.fd = fd;
    segment.fileOffset = offset;
    segment.fileLeft = count;
    std::unique_lock<std::mutex> guard(lock);
    if (count == 0 || failed) {
        closeDescriptor(segment.fd);
        if (failed)
            throwWriteFailure();
        return;
    }
    segments().push_back(std::move(segment));
    pending += count;
    ++files;
    wakeIfUnwatched(guard, fromWorker);
}

// A worker waits while the buffer is full: the memory and spool limits are pending, or the memory
// limit is and the budget takes no more spool. Nobody writes into a failed one.
void OutputBuffer::checkWritable(std::unique_lock<std::mutex>& guard, bool fromWorker)
{
    if (fromWorker && !workerMayWrite())
        waitAsWorker(guard);
    if (failed)
        throwWriteFailure();
}

bool OutputBuffer::workerMayWrite() const
{
    return failed ||
           (pending < memoryLimit + spoolLimit && (inMemory < memoryLimit || spoolAllowed()));
}

// The wait counts among the workers' waits for their clients, checked every ClientWaits::GRACE
// (the buffer's lock is never held while the table is used: ending a connection fails its
// buffer).
void OutputBuffer::waitAsWorker(std::unique_lock<std::mutex>& guard)
{
    if (clientWaits == nullptr) {
        roomMade.wait(guard, [this] { return workerMayWrite(); });
        return;
    }
    ClientWaits* waits = clientWaits;
    const std::size_t share = clientWaitShare;
    guard.unlock();
    std::unique_ptr<ClientWaits::Held> held = waits->enter(endConnection, share);
    guard.lock();
    while (!roomMade.wait_for(guard, ClientWaits::GRACE, [this] { return workerMayWrite(); })) {
        guard.unlock();
        waits->check(share);
        guard.lock();
    }
    guard.unlock();
    held.reset();
    guard.lock();
}

void OutputBuffer::setClientWaits(ClientWaits* waits, std::size_t share, std::function<void()> end)
{
    std::lock_guard<std::mutex> guard(lock);
    clientWaits = waits;
    clientWaitShare = share;
    endConnection = std::move(end);
}

OutputBuffer::WaitsScope::WaitsScope(OutputBuffer* output, ClientWaits& waits, std::size_t share)
    : output(output)
{
    if (output == nullptr)
        return;
    std::lock_guard<std::mutex> guard(output->lock);
    previous = output->clientWaits;
    previousShare = output->clientWaitShare;
    // A buffer without a way to end its connection keeps waiting without a table.
    if (previous != nullptr) {
        output->clientWaits = &waits;
        output->clientWaitShare = share;
    }
}

OutputBuffer::WaitsScope::~WaitsScope()
{
    if (output == nullptr)
        return;
    std::lock_guard<std::mutex> guard(output->lock);
    output->clientWaits = previous;
    output->clientWaitShare = previousShare;
}

void OutputBuffer::wakeIfUnwatched(std::unique_lock<std::mutex>& guard, bool fromWorker)
{
    if (!fromWorker || watched)
        return;
    watched = true;
    std::function<void()> wake = wakeUp;
    guard.unlock();
    if (wake)
        wake();
}

void OutputBuffer::setWakeUp(std::function<void()> newWakeUp)
{
    std::lock_guard<std::mutex> guard(lock);
    wakeUp = std::move(newWakeUp);
}

int OutputBuffer::clientWatch()
{
    std::lock_guard<std::mutex> guard(lock);
    if (watchRead < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        watchRead = ends[0];
        watchWrite = ends[1];
        if (watchHungUp)
            closeDescriptor(watchWrite);
    }
    return watchRead;
}

// Closing the writing end makes the reading end report POLLHUP to whoever polls it.
void OutputBuffer::hangUpWatch()
{
    watchHungUp = true;
    closeDescriptor(watchWrite);
}

// ---- the loop ---------------------------------------------------------------------------------

OutputBuffer::Flush OutputBuffer::flush(UniversalSocket& socket)
{
    std::lock_guard<std::mutex> guard(lock);
    Flush result = flushLocked(socket);
    watched = result == Flush::BLOCKED;
    if (result == Flush::EMPTY)
        releaseStorage();
    if (result != Flush::BLOCKED || pending < memoryLimit + spoolLimit || inMemory < memoryLimit)
        roomMade.notify_all();
    return result;
}

OutputBuffer::Flush OutputBuffer::flushLocked(UniversalSocket& socket)
{
    readWanted = false;
    if (failed)
        return Flush::FAILED;
    try {
        while (queue && !queue->empty()) {
            bool blocked = false;
            bool progress = queue->front().fd >= 0 ? sendFileRange(socket, queue->front(), blocked)
                                                   : sendBlocks(socket, blocked);
            if (blocked || !progress)
                return Flush::BLOCKED;
        }
    } catch (ZuException&) {
        failLocked();
        return Flush::FAILED;
    }
    return Flush::EMPTY;
}

// The blocks at the front: several at once on a plain socket, one over TLS. False when the
// socket took nothing.
bool OutputBuffer::sendBlocks(UniversalSocket& socket, bool& blocked)
{
    std::size_t taken = 0;
    if (socket.isSSL()) {
        Segment& front = queue->front();
        bool wantRead = false;
        taken = socket.sendSome(front.bytes.data() + front.offset,
                                front.bytes.size() - front.offset, false, wantRead);
        readWanted = wantRead;
    } else {
        iovec blocks[MAX_BLOCKS];
        int count = 0;
        bool fileFollows = false;
        for (const Segment& segment : *queue) {
            if (segment.fd >= 0) {
                fileFollows = true;
                break;
            }
            if (count == MAX_BLOCKS)
                break;
            blocks[count].iov_base = const_cast<char*>(segment.bytes.data() + segment.offset);
            blocks[count].iov_len = segment.bytes.size() - segment.offset;
            ++count;
        }
        // The header block waits for the first file bytes (one segment on the wire, as a
        // corked socket would send it).
        taken = socket.sendSomeOf(blocks, count, fileFollows);
    }
    if (taken == 0) {
        blocked = true;
        return false;
    }
    consumed(taken);
    return true;
}

bool OutputBuffer::sendFileRange(UniversalSocket& socket, Segment& segment, bool& blocked)
{
    if (socket.isSSL() || segment.readBlocks)
        return sendStaged(socket, blocked);
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(segment.fileLeft,
                                                                          SENDFILE_PIECE));
    std::size_t taken = socket.sendFileSome(segment.fd, segment.fileOffset, piece);
    if (taken == UniversalSocket::NOT_SENDABLE) {
        segment.readBlocks = true;
        return sendStaged(socket, blocked);
    }
    if (taken == 0) {
        blocked = true;
        return false;
    }
    consumed(taken);
    return true;
}

// Over TLS a file is read a block at a time; the block stays until the TLS layer took all of
// it (a retried write must offer the same bytes).
bool OutputBuffer::sendStaged(UniversalSocket& socket, bool& blocked)
{
    Segment& segment = queue->front();
    if (stagedAt == staged.size()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(segment.fileLeft,
                                                                            TLS_FILE_BLOCK));
        staged.resize(want);
        ssize_t got;
        do {
            got = ::pread(segment.fd, staged.data(), want, static_cast<off_t>(segment.fileOffset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            throw ZuFileException("Cannot read file.", -4);  // an error, or the file shrank
        staged.resize(static_cast<std::size_t>(got));
        stagedAt = 0;
    }
    bool wantRead = false;
    std::size_t taken = socket.sendSome(staged.data() + stagedAt, staged.size() - stagedAt, false,
                                        wantRead);
    readWanted = wantRead;
    if (taken == 0) {
        blocked = true;
        return false;
    }
    stagedAt += taken;
    consumed(taken);
    return true;
}

// Takes count sent bytes off the front.
void OutputBuffer::consumed(std::uint64_t count)
{
    sent += count;
    pending -= std::min(pending, count);
    while (count > 0 && queue && !queue->empty()) {
        Segment& front = queue->front();
        if (front.fd >= 0) {
            std::uint64_t used = std::min(count, front.fileLeft);
            front.fileOffset += used;
            front.fileLeft -= used;
            count -= used;
            if (front.fileLeft == 0) {
                closeDescriptor(front.fd);
                giveBack(front);
                --files;
                queue->pop_front();
                staged.clear();
                stagedAt = 0;
            }
            continue;
        }
        std::size_t left = front.bytes.size() - front.offset;
        std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(count, left));
        front.offset += used;
        inMemory -= used;
        count -= used;
        if (front.offset == front.bytes.size())
            queue->pop_front();
    }
}

void OutputBuffer::fail()
{
    std::lock_guard<std::mutex> guard(lock);
    failLocked();
    roomMade.notify_all();
}

void OutputBuffer::failLocked()
{
    failed = true;
    closeFiles();
    releaseStorage();
    files = 0;
    pending = 0;
    inMemory = 0;
    releaseStaged();
    hangUpWatch();
}

void OutputBuffer::peerClosed()
{
    std::lock_guard<std::mutex> guard(lock);
    hangUpWatch();
}

bool OutputBuffer::isFailed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return failed;
}

std::uint64_t OutputBuffer::pendingBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return pending;
}

bool OutputBuffer::hasFile() const
{
    std::lock_guard<std::mutex> guard(lock);
    return files > 0;
}

std::uint64_t OutputBuffer::memoryBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return inMemory;
}

std::uint64_t OutputBuffer::getSentBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return sent;
}

bool OutputBuffer::holdsStorage() const
{
    std::lock_guard<std::mutex> guard(lock);
    return queue != nullptr || staged.capacity() > std::string().capacity();
}
