#pragma once
// The FTP server's part of the server components: the FtpService the server manager drives.

#include "runtime/ServerComponents.h"

#include <memory>

// A new FTP server with default settings, not started.
std::unique_ptr<FtpService> createFtpService();
