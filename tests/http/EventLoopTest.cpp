// Notes to sessions that wait on their loop (LoopConnection::waker): from the loop's own thread
// (the session itself, or another connection of the same loop) and from another thread, each
// delivered as one NOTE in a later turn; a waker called after its loop has gone does nothing.

#include "TlsTestSupport.h"

#include "http/ZuHTTPServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using tlstest::RecordingControl;

namespace {

// A worker whose sessions take one line each ("self", "wait" or "poke") and then:
// - self: call their own waker, then wait; on the NOTE they call every waker handed over so far
//   (on the loop's thread, while it runs its notes), answer "noted" and close;
// - wait: hand their waker to the test (takenWakers), then wait; on the NOTE they answer "noted"
//   and close;
// - poke: call every waker handed over so far (on the loop's thread), answer "poked" and close.
class NotingWorker : public CorvaneWorker {
public:
    std::unique_ptr<ConnectionHandler> createConnectionHandler() override
    {
        return std::make_unique<tlstest::SessionOpener<NotingWorker, Session>>(*this);
    }

    std::vector<std::function<void()>> takenWakers()
    {
        std::lock_guard<std::mutex> guard(lock);
        return wakers;
    }

private:
    class Session : public ConnectionSession {
    public:
        Session(NotingWorker& worker, LoopConnection& connection)
            : worker(worker), connection(connection)
        {
        }
        RequestStep onRequest(bool, bool) override
        {
            UniversalSocket& socket = connection.getSocket();
            std::string line(socket.getBufferedData(), socket.getBufferedCount());
            socket.consumeBuffered(socket.getBufferedCount());
            line = line.substr(0, line.find('\r'));
            RequestStep step;
            if (line == "self") {
                self = true;
                connection.waker()();
                step.next = RequestStep::Next::WAIT;
            } else if (line == "wait") {
                std::lock_guard<std::mutex> guard(worker.lock);
                worker.wakers.push_back(connection.waker());
                step.next = RequestStep::Next::WAIT;
            } else if (line == "poke") {
                wakeTaken();
                answer("poked\n");
            }
            return step;
        }
        RequestStep onTaskEvent(TaskEvent event) override
        {
            if (self)
                wakeTaken();
            answer(event == TaskEvent::NOTE ? "noted\n" : "other event\n");
            return RequestStep();  // closes
        }
        std::shared_ptr<WorkerTask> makeTask(std::unique_ptr<RequestBody>) override
        {
            return nullptr;
        }
        void onBodyFailed(BodyFailure) override {}
        void onBusy() override {}
        RequestStep onTaskDone(bool) override { return RequestStep(); }

    private:
        void wakeTaken()
        {
            for (auto& wake : worker.takenWakers())
                wake();
        }
        void answer(const std::string& text)
        {
            connection.getOutput().write(text.data(), text.size(), false);
        }

        NotingWorker& worker;
        LoopConnection& connection;
        bool self = false;
    };

    std::mutex lock;
    std::vector<std::function<void()>> wakers;
};

class EventLoopNoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        worker.configure(&control, control.config);
        worker.start();
        UniversalServerCFG settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        settings.eventLoops = 1;  // every connection on the same loop
        listener.configure(&control, settings);
        listener.addWorker(&worker);
        listener.start();
        ASSERT_TRUE(listener.isActive());
    }
    void TearDown() override
    {
        listener.stop(true, 1000);
        worker.stop(true, 1000);
    }

    // A connection that has sent line (and an empty line that ends the header block).
    int send(const std::string& line)
    {
        int fd = tlstest::connectLoopback(listener.getLocalPort());
        EXPECT_GE(fd, 0);
        tlstest::sendAll(fd, line + "\r\n\r\n");
        return fd;
    }
    // What the server sent on fd until it closed; fd is closed.
    static std::string answerOf(int fd)
    {
        std::string answer = tlstest::receiveAll(fd);
        ::close(fd);
        return answer;
    }
    bool wakersTaken(std::size_t count)
    {
        return tlstest::waitFor([&] { return worker.takenWakers().size() == count; }, 5000);
    }

    tlstest::WorkDir dir;
    RecordingControl control;
    NotingWorker worker;
    ZuHTTPServer listener;
};

}  // namespace

TEST_F(EventLoopNoteTest, WakerCalledOnTheLoopsThreadNotesTheSessionOnceItWaits)
{
    int waiting = send("wait");
    ASSERT_TRUE(wakersTaken(1));
    // Its own waker, called before the session waits: the note comes in a later turn, when it
    // does. Its NOTE then notes the other session: the loop does not sleep while that note is
    // due (nothing else wakes it here).
    EXPECT_EQ(answerOf(send("self")), "noted\n");
    EXPECT_EQ(answerOf(waiting), "noted\n");
}

TEST_F(EventLoopNoteTest, WakerCalledByAnotherConnectionOfTheLoopNotesTheWaitingSession)
{
    int waiting = send("wait");
    ASSERT_TRUE(wakersTaken(1));
    EXPECT_EQ(answerOf(send("poke")), "poked\n");
    EXPECT_EQ(answerOf(waiting), "noted\n");
}

TEST_F(EventLoopNoteTest, WakerCalledFromAnotherThreadNotesTheSessionAndLaterDoesNothing)
{
    int waiting = send("wait");
    ASSERT_TRUE(wakersTaken(1));
    int stays = send("wait");
    ASSERT_TRUE(wakersTaken(2));
    std::vector<std::function<void()>> wakers = worker.takenWakers();
    wakers[0]();
    EXPECT_EQ(answerOf(waiting), "noted\n");
    // A waker of a connection that ended, or whose loop has gone, does nothing.
    wakers[0]();
    listener.stop(true, 1000);
    EXPECT_EQ(answerOf(stays), "");
    for (auto& wake : wakers)
        wake();
}
