#include "runtime/ServerComponents.h"

#include "cron/ZuCronjob.h"
#include "dns/ZuDNSServer.h"
#include "ftp/FtpComponents.h"
#include "scripts/FCGIProcessPool.h"
#include "scripts/PHPModule.h"
#include "serve/HttpComponents.h"

// The subsystems built into the program. A subsystem that joins the build sets its slot here:
// the HTTP engine createListener, createWorker and countLoopScripts, the FTP server
// createFtpServer, the scheduler createScheduler, the DNS server createDnsServer, the script
// layer fastCgiPool and scriptEngine, the TLS layer tlsRegistry.
ServerComponents ServerComponents::builtIn()
{
    ServerComponents components;
    components.createListener = createHttpListener;
    components.createWorker = createHttpWorker;
    components.countLoopScripts = countHttpLoopScripts;
    components.createFtpServer = createFtpService;
    components.tlsRegistry = httpTlsRegistry();
    components.createDnsServer = createDnsService;
    components.createScheduler = createJobScheduler;
    components.fastCgiPool = &FCGIProcessPool::instance();
    components.scriptEngine = &PHPModule::instance();
    return components;
}
