// Fuzz target: the virtual-host setup of a worker (VHostTable::build) with its file readers: the
// virtual-host file, the virtual-directory file, the script-handler file and the user file that
// adds the users' WebDAV folders.
//
// Input: cfg/vhost.txt, cfg/vdir.txt, cfg/cgi.txt and cfg/ftpuser.txt one after the other,
// separated by NUL bytes (missing parts are empty files), written into a scratch program folder
// (the process's current directory). The invariants: the table always has its default host and
// finds every domain it holds; every virtual-directory key is a lower-case path that starts and
// ends with "/"; no handler key is empty or holds a blank; no document root is empty or holds a
// backslash; and request targets on every host, also below each virtual directory, resolve inside
// the chosen root or are refused with 400.

#include "FuzzSupport.h"
#include "ResolvedPathCheck.h"

#include "http/HTTPHeaderException.h"
#include "http/HTTPRequest.h"
#include "serve/VHostTable.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* FILES[] = {"cfg/vhost.txt", "cfg/vdir.txt", "cfg/cgi.txt",
                                 "cfg/ftpuser.txt"};

void writeParts(const std::uint8_t* data, std::size_t size)
{
    std::size_t begin = 0;
    for (const char* file : FILES) {
        std::size_t end = begin;
        while (end < size && data[end] != 0)
            ++end;
        fuzz::writeFile(file, data + begin, begin < size ? end - begin : 0);
        begin = end + 1;
    }
}

void resolveOn(VHostCFG& host, const std::string& target)
{
    HTTPRequest request(nullptr, nullptr);
    request.vHost = &host;
    request.documentRoot = host.documentRoot;
    try {
        request.resolveURI(target.c_str(), HTTPRequest::RESOLVE_ALL);
    } catch (const HTTPHeaderException& e) {
        fuzz::require(e.getStatus().code == 400, "a resolution refusal that is not 400", target);
        return;
    }
    fuzz::checkResolvedPath(request, target);
}

// The resolution checks run on the first hosts and virtual directories only: the others take the
// same steps, and checking all of them would make each run many times slower.
constexpr std::size_t RESOLVED_HOSTS = 4;
constexpr std::size_t RESOLVED_PREFIXES = 8;

void checkHost(std::string_view domain, VHostCFG& host, bool resolve)
{
    std::string_view root = static_cast<const char*>(host.documentRoot);
    fuzz::require(!root.empty() && root.find('\\') == std::string_view::npos,
                  "a document root that is empty or holds a backslash", domain);
    std::vector<std::string> prefixes;
    while (host.vDirs.hasMoreElements()) {
        std::string key = static_cast<const char*>(host.vDirs.getCurrentKey());
        fuzz::require(key.size() >= 1 && key.front() == '/' && key.back() == '/',
                      "a virtual-directory key that is not a \"/\" path", key);
        for (char c : key)
            fuzz::require(c < 'A' || c > 'Z', "a virtual-directory key not in lower case", key);
        prefixes.push_back(key);
    }
    while (host.cgi.hasMoreElements()) {
        std::string_view key = host.cgi.getCurrentKey();
        fuzz::require(!key.empty() && key.find(' ') == std::string_view::npos,
                      "a script-handler key that is empty or holds a blank", key);
    }
    if (!resolve)
        return;
    for (const char* target : {"/", "/index.php/a/../b?q", "/a/./b/../../c"})
        resolveOn(host, target);
    for (std::size_t i = 0; i < prefixes.size() && i < RESOLVED_PREFIXES; ++i) {
        resolveOn(host, prefixes[i] + "sub/../file.php/info");
        resolveOn(host, prefixes[i] + "..");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The table reads its files relative to the program folder, the current directory.
    const std::filesystem::path& folder = fuzz::scratchFolder();
    std::filesystem::create_directories(folder / "cfg");
    std::filesystem::create_directories(folder / "htdocs");
    // A short MIME list: every host copies the table, and the built-in list of several hundred
    // types would take most of each run.
    const char mime[] = "text/html\thtml htm\napplication/x-httpd-php\tphp\n";
    fuzz::writeFile(folder / "cfg" / "mime.txt", reinterpret_cast<const std::uint8_t*>(mime),
                    sizeof mime - 1);
    fuzz::require(chdir(folder.c_str()) == 0, "cannot enter the scratch folder", folder.native());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ServerCFG config = [] {
        ServerCFG cfg;
        cfg.docPath = (fuzz::scratchFolder() / "htdocs").c_str();
        cfg.vhostFile = "cfg/vhost.txt";
        return cfg;
    }();
    writeParts(data, size);
    VHostTable table;
    table.build(config, nullptr);

    VHostCFG* defaultHost = &table.getDefaultHost();
    fuzz::require(table.find("") == defaultHost && table.find("no-such-host.invalid") != nullptr,
                  "the default host is not found");
    const VHostTable::HostTable& hosts = table.getHosts();
    std::vector<std::string> domains;
    while (hosts.hasMoreElements())
        domains.push_back(static_cast<const char*>(hosts.getCurrentKey()));
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const std::string& domain = domains[i];
        VHostCFG* host = table.find(domain.c_str());
        fuzz::require(domain.empty() ? host == defaultHost : host == &hosts.get(domain.c_str()),
                      "a domain of the table is not found", domain);
        checkHost(domain, *host, i < RESOLVED_HOSTS);
    }
    return 0;
}
