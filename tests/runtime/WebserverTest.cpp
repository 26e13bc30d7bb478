/*
 * Starts, stops and restarts a Webserver inside a temporary program folder and checks its state
 * and log files. Stopping goes on in the background after the call that caused it, so tests that
 * need the end poll for it. Requests are not sent: onRequestDone is called directly in their
 * place.
 */
#include "RuntimeTestSupport.h"

#include "runtime/ConsoleOptions.h"
#include "runtime/Webserver.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

namespace {

class WebserverTest : public ProgramFolderTest {
protected:
    void SetUp() override
    {
        ProgramFolderTest::SetUp();
        writeFile("cfg/ftp.txt", "enableFTPServer=false\n");
        // Tests that need other settings overwrite this file as a whole, so these two lines are
        // then gone.
        writeFile("cfg/init.txt", "httpHost=127.0.0.1\nnoHTTPS=true\n");
        std::filesystem::create_directory("log");
        console = std::tmpfile();
        ASSERT_NE(console, nullptr);
    }
    void TearDown() override
    {
        std::fclose(console);
        ProgramFolderTest::TearDown();
    }
    // Polls up to 500 times at 10 ms, about 5 seconds, and leaves early once the server has
    // finished. The state is asked again at the end, so a timeout returns false.
    bool waitUntilFinished(Webserver& web)
    {
        for (int i = 0; i < 500 && !web.isFinished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return web.isFinished();
    }

    std::FILE* console = nullptr;
};

TEST_F(WebserverTest, TheRequestCountStopsTheServerAfterTheLimit)
{
    Webserver web(ServerComponents(), console);
    ConsoleOptions options;
    // A negative number counts requests: -2 stops the server after the second one.
    options.autoFinish = -2;
    web.loadAndStart(options);
    web.onRequestDone();
    // A stop would take a moment to show, so checking at once could pass even if the first request
    // had wrongly caused one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(web.isFinished());
    web.onRequestDone();
    ASSERT_TRUE(waitUntilFinished(web));
    std::string status = readFile("log/status.log");
    EXPECT_NE(status.find(": Auto finish after 2 request(s)\r\n"), std::string::npos);
    // The reason must stand in the log before the stop it leads to.
    EXPECT_LT(status.find("Auto finish after 2 request(s)"),
              status.find("Corvane with PHP 5.4.3 stopped"));

    // A new start counts from zero again.
    web.loadAndStart(options);
    EXPECT_FALSE(web.isFinished());
    web.onRequestDone();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(web.isFinished());
    // One request is below the limit of 2, so the server has to be stopped by hand.
    web.stop();
    EXPECT_TRUE(waitUntilFinished(web));
}

TEST_F(WebserverTest, RestartAndExceptionsAreLogged)
{
    Webserver web(ServerComponents(), console);
    // Nothing has been started yet: the call only notes the request and logs it.
    web.restart();
    EXPECT_TRUE(web.isRestartRequested());
    ConnectionInfo where;
    where.host = "localhost";
    where.port = 8080;
    web.logException(ZuSocketException("Cannot bind to localhost:8080", -2), &where);
    // The library's own log lines reach the same log as errors.
    ZuSystem::logMessage("thread given up");
    EXPECT_NE(readFile("log/status.log").find(": Restart signal received\r\n"), std::string::npos);
    std::string errors = readFile("log/error.log");
    // The system error code is not fixed here, so the pattern asks just for eight hex digits.
    EXPECT_TRUE(std::regex_search(
        errors, std::regex(": \\(localhost:8080\\) ZuSocketException: Cannot bind to "
                           "localhost:8080 \\(id=-2, syserr=[0-9A-F]{8}h\\)\r\n")));
    EXPECT_NE(errors.find(": thread given up\r\n"), std::string::npos);
    // loadAndStart clears the request.
    web.loadAndStart(ConsoleOptions());
    EXPECT_FALSE(web.isRestartRequested());
    web.stop();
}

TEST_F(WebserverTest, LoggedLevelsFollowTheConsoleLevel)
{
    Webserver web(ServerComponents(), console);
    for (int consoleLevel : {1, 3}) {
        ConsoleOptions options;
        options.logLevel = consoleLevel;
        web.loadAndStart(options);
        EXPECT_TRUE(web.isLogged(-1));
        EXPECT_TRUE(web.isLogged(1));
        // Levels 2 and 3 go to no file, so they count as logged only when the console shows them.
        EXPECT_EQ(web.isLogged(2), consoleLevel >= 2);
        EXPECT_EQ(web.isLogged(3), consoleLevel >= 3);
        web.stop();
        // The same server is started again in the next round, so the old run has to be over first.
        ASSERT_TRUE(waitUntilFinished(web));
    }
}

TEST_F(WebserverTest, AConfigurationErrorLeavesTheServerStopped)
{
    // 99999 is above 65535, so the settings are refused; the exception must reach the caller and
    // leave no manager running.
    writeFile("cfg/init.txt", "httpPort=99999\n");
    Webserver web(ServerComponents(), console);
    EXPECT_THROW(web.loadAndStart(ConsoleOptions()), ZuException);
    EXPECT_FALSE(web.isManagerActive());
}

}  // namespace
