#include "ftp/FtpComponents.h"

#include "ftp/ZuFTPServer.h"

namespace {

class FtpServer final : public FtpService {
public:
    FtpServer() : server(std::make_unique<ZuFTPServer>()) {}
    ~FtpServer() override { stop(true, 1000); }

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
        // The given-up thread still uses the server: it is left to it, and a fresh one serves
        // the next start.
        (void)server.release();
        server = std::make_unique<ZuFTPServer>();
    }

private:
    ZuFTPServerCFG settings;
    std::unique_ptr<ZuFTPServer> server;
};

}  // namespace

std::unique_ptr<FtpService> createFtpService()
{
    return std::make_unique<FtpServer>();
}
