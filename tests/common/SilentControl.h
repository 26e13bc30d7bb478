#pragma once
// Test helper: a CorvaneControl whose every operation does nothing (start and stop report
// success, there is no configuration record). Tests derive from it and override only what they
// record.

#include "runtime/CorvaneControl.h"

namespace testsupport {

class SilentControl : public CorvaneControl {
public:
    bool start() override { return true; }
    bool stop() override { return true; }
    void restart() override {}
    void onStarted() override {}
    void onStopped() override {}
    void logException(const ZuException&, const ConnectionInfo*) override {}
    void log(const char*, int, const ConnectionInfo*) override {}
    void doCommand(int) override {}
    void onRequestDone() override {}
    const ServerCFG* getConfig() override { return nullptr; }
};

}  // namespace testsupport
