#include "ftp/FtpComponents.h"

#include "ftp/ZuFTPServer.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

class FtpServer final : public FtpService {
public:
    FtpServer() : server(std::make_unique<ZuFTPServer>()) {}
    ~FtpServer() override
    {
        stop(true, 1000);
        awaitGivenUp();
    }

    bool load(const char* path, const char* defaultHost, const char* defaultDocPath,
              std::vector<ZuString>& warnings) override
    {
        for (ZuString& warning : settings.load(path, defaultHost, defaultDocPath))
            warnings.push_back(warning);
        return settings.enableFTPServer;
    }
    void start(CorvaneControl* control) override
    {
        server->configure(control, settings);
        server->start();
    }
    void stop(bool join, ZuULong ms) override
    {
        if (server->stop(join, ms) || !join)
            return;
        // The given-up thread still uses the server: it is kept for it, and a fresh one serves
        // the next start.
        givenUp.push_back(std::move(server));
        server = std::make_unique<ZuFTPServer>();
    }

private:
    // Before the program goes on to end, a given-up thread (one still making its certificate
    // on a slow machine, say) gets a while to finish, so that it never runs on into the objects
    // the program destroys. One that is truly stuck is left its server and runs on.
    void awaitGivenUp()
    {
        const auto deadline = std::chrono::steady_clock::now() + GIVEN_UP_WAIT;
        for (std::unique_ptr<ZuFTPServer>& stopped : givenUp) {
            while (stopped->isRunning() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (stopped->isRunning())
                (void)stopped.release();
        }
        givenUp.clear();
    }

    static constexpr std::chrono::seconds GIVEN_UP_WAIT{15};

    ZuFTPServerCFG settings;
    std::unique_ptr<ZuFTPServer> server;
    std::vector<std::unique_ptr<ZuFTPServer>> givenUp;  // servers whose thread stop gave up
};

}  // namespace

std::unique_ptr<FtpService> createFtpService()
{
    return std::make_unique<FtpServer>();
}
