#pragma once
// The product's names as the server shows them.

// The banner: Server header, SERVER_SOFTWARE of CGI and FastCGI, status file, --version.
inline constexpr const char* PRODUCT_BANNER =
    "Corvane with PHP 5.4.3 V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)";
// The short name: embedded PHP's SERVER_SOFTWARE, log lines of start and stop.
inline constexpr const char* PRODUCT_NAME = "Corvane with PHP 5.4.3";
